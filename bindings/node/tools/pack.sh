#!/usr/bin/env bash
# Packs the tandrelo package with `npm pack`, as the SDK ships it: the
# package's files, Tandrelo.dll for each architecture built (bin/ia32 from
# BUILD_DIR/bin, bin/x64 from BUILD_DIR/bin64 when it is there), and koffi
# bundled with its Windows binaries only. Bundled, koffi's install script does
# not run: under 32-bit Node.js it fails, as it looks for a binary folder that
# koffi names otherwise, and then tries to build koffi from its sources.
# Prints the path of the .tgz written to OUT_DIR.
# Usage: pack.sh BUILD_DIR OUT_DIR
set -euo pipefail
package_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$package_dir/tools/lib.sh"
build=$1 out=$2

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r "$package_dir"/{package.json,index.js,index.mjs,index.d.ts,lib,README.md} "$stage/"
cp "$package_dir/../../LICENSE" "$stage/"
[ -n "$(built_dll "$build" ia32)" ] || { echo "no Tandrelo.dll in $build/bin" >&2; exit 1; }
for arch in ia32 x64; do
    dll=$(built_dll "$build" "$arch")
    [ -n "$dll" ] || continue
    check_dll_machine "$dll" "$arch"
    mkdir -p "$stage/bin/$arch"
    cp "$dll" "$stage/bin/$arch/"
done

koffi=$(fetch_npm_package koffi "$(koffi_version "$package_dir")" "$build/node-deps")
bundled="$stage/node_modules/koffi"
mkdir -p "$bundled/build/koffi"
cp "$koffi"/{package.json,index.js,index.d.ts,indirect.js,LICENSE.txt,README.md} "$bundled/"
for folder in win32_i386 win32_x64; do
    mkdir -p "$bundled/build/koffi/$folder"
    cp "$koffi/build/koffi/$folder/koffi.node" "$bundled/build/koffi/$folder/"
done
# Its install script builds what is bundled here already, from sources that are not.
node -e '
    const fs = require("fs");
    const file = process.argv[1];
    const manifest = JSON.parse(fs.readFileSync(file, "utf8"));
    delete manifest.scripts;
    fs.writeFileSync(file, JSON.stringify(manifest, null, 4) + "\n");' "$bundled/package.json"

mkdir -p "$out"
name=$(cd "$stage" && npm pack --silent --pack-destination "$out")
echo "$out/$name"
