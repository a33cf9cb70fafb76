#!/usr/bin/env bash
# Compiles Tandrelo.Net.dll for .NET Standard 2.0 without a .NET SDK: Mono's C# compiler builds it
# against Mono's framework assemblies, and tools/Retarget.cs then refers every type it uses to
# netstandard (checked against the netstandard.dll of a Windows .NET runtime from the npm
# registry), which is what a compiler targeting netstandard2.0 writes. Writes Tandrelo.Net.dll and
# its documentation file Tandrelo.Net.xml to OUT_DIR.
# Usage: build.sh BUILD_DIR OUT_DIR
set -euo pipefail
package_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$package_dir/tools/lib.sh"
build=$1 out=$2
require_tool mcs mono-mcs
require_tool mono mono-runtime
cecil=$(ls /usr/lib/mono/gac/Mono.Cecil/0.11.*/Mono.Cecil.dll 2>/dev/null | head -n 1)
[ -n "$cecil" ] || { echo "Mono.Cecil 0.11 is missing: make deps installs it (libmono-cecil-private-cil)" >&2; exit 1; }
netstandard="$(dotnet_framework "$build" ia32)/netstandard.dll"
[ -f "$netstandard" ] || { echo "no netstandard.dll in the .NET runtime: $netstandard" >&2; exit 1; }
version=$(tandrelo_version "$package_dir/../..")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/Version.cs" <<CS
[assembly: System.Reflection.AssemblyVersion("$version")]
[assembly: System.Reflection.AssemblyFileVersion("$version")]
[assembly: System.Reflection.AssemblyInformationalVersion("$version")]
CS
mkdir -p "$work/mono"
# -noconfig: only the assemblies named here, so that nothing outside .NET Standard slips in.
mcs -noconfig -r:System.dll -r:System.Core.dll -target:library -unsafe -optimize+ -debug- \
    -warn:4 -nowarn:1591 -warnaserror+ -out:"$work/mono/Tandrelo.Net.dll" -doc:"$work/Tandrelo.Net.xml" \
    "$package_dir"/src/*.cs "$work/Version.cs"
mcs -noconfig -r:System.dll -r:System.Core.dll -r:"$cecil" -out:"$work/retarget.exe" "$package_dir/tools/Retarget.cs"
mkdir -p "$out"
mono "$work/retarget.exe" "$work/mono/Tandrelo.Net.dll" "$out/Tandrelo.Net.dll" "$netstandard"
cp "$work/Tandrelo.Net.xml" "$out/"
