// Opening and closing devices: request expansion, instances, claims, and the
// transport that serves a type.
#pragma once

// The loader's detach: closes every device still open.
void OnProcessDetach();
