#!/usr/bin/env bash
# Makes the NuGet package Tandrelo.Net.<version>.nupkg without a .NET SDK: a zip with the .nuspec
# at its root, the assembly under lib/netstandard2.0/ (tools/build.sh), Tandrelo.dll of each
# architecture built under runtimes/win-x86/native/ (BUILD_DIR/bin) and runtimes/win-x64/native/
# (BUILD_DIR/bin64), the .NET Framework copy step under build/, the README and the licence.
# Prints the path of the package written to OUT_DIR.
# Usage: pack.sh BUILD_DIR OUT_DIR
set -euo pipefail
package_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$package_dir/tools/lib.sh"
build=$1 out=$2
require_tool zip zip
version=$(tandrelo_version "$package_dir/../..")
[ -n "$version" ] || { echo "no TANDRELO_VERSION_TEXT in include/tandrelo.h" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
"$package_dir/tools/build.sh" "$build" "$stage/lib/netstandard2.0" >&2
[ -n "$(built_dll "$build" ia32)" ] || { echo "no Tandrelo.dll in $build/bin" >&2; exit 1; }
declare -A rid=([ia32]=win-x86 [x64]=win-x64)
for arch in ia32 x64; do
    dll=$(built_dll "$build" "$arch")
    [ -n "$dll" ] || continue
    check_dll_machine "$dll" "$arch"
    mkdir -p "$stage/runtimes/${rid[$arch]}/native"
    cp "$dll" "$stage/runtimes/${rid[$arch]}/native/"
done
mkdir -p "$stage/build"
cp "$package_dir/build/Tandrelo.Net.targets" "$stage/build/"
cp "$package_dir/README.md" "$stage/"
cp "$package_dir/../../LICENSE" "$stage/LICENSE.txt"

cat >"$stage/Tandrelo.Net.nuspec" <<XML
<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd">
  <metadata minClientVersion="4.9">
    <id>Tandrelo.Net</id>
    <version>$version</version>
    <authors>Tandrelo</authors>
    <description>Exchange byte buffers with the maker's USB devices from .NET: TandreloDevice (a SafeHandle), exceptions for failures and time-outs, tasks with cancellation. Carries Tandrelo.dll for x86 and x64 and loads the one that matches the process.</description>
    <license type="file">LICENSE.txt</license>
    <readme>README.md</readme>
    <tags>usb device native</tags>
    <dependencies>
      <group targetFramework=".NETStandard2.0" />
    </dependencies>
  </metadata>
</package>
XML
# The package's parts as an Open Packaging Conventions zip has them, for clients that look.
cat >"$stage/[Content_Types].xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />
  <Default Extension="nuspec" ContentType="application/octet" />
  <Default Extension="dll" ContentType="application/octet" />
  <Default Extension="xml" ContentType="application/octet" />
  <Default Extension="targets" ContentType="application/octet" />
  <Default Extension="md" ContentType="application/octet" />
  <Default Extension="txt" ContentType="application/octet" />
</Types>
XML
mkdir -p "$stage/_rels"
cat >"$stage/_rels/.rels" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/Tandrelo.Net.nuspec" Id="R1" />
</Relationships>
XML

mkdir -p "$out"
out=$(cd "$out" && pwd)
nupkg="$out/Tandrelo.Net.$version.nupkg"
rm -f "$nupkg"
(cd "$stage" && zip -q -r -X -D "$nupkg" Tandrelo.Net.nuspec '[Content_Types].xml' _rels lib runtimes build README.md LICENSE.txt)
echo "$nupkg"
