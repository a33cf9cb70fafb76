// Found first by the pure sources only: they must build without Windows.
#error "pure code must not include windows.h"
