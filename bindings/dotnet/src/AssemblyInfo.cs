using System.Reflection;
using System.Runtime.Versioning;

[assembly: AssemblyTitle("Tandrelo.Net")]
[assembly: AssemblyDescription("Byte-buffer exchange with the maker's USB devices through Tandrelo.dll")]
[assembly: AssemblyProduct("Tandrelo")]
[assembly: TargetFramework(".NETStandard,Version=v2.0", FrameworkDisplayName = "")]
