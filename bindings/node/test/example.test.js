'use strict';
// The example of the package's README, run as written in a process of its own
// against the stub device program.
const test = require('node:test');
const assert = require('node:assert');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const packageDir = path.dirname(require.resolve('tandrelo/package.json'));
const readme = fs.readFileSync(path.join(packageDir, 'README.md'), 'utf8');

function blockAfter(marker, info) {
    const at = readme.indexOf(marker);
    assert.notEqual(at, -1, `the README has no "${marker}"`);
    const match = readme.slice(at).match(new RegExp('```' + info + '\\r?\\n([\\s\\S]*?)```'));
    assert.ok(match, `no ${info} block after "${marker}"`);
    return match[1];
}

test('the README example prints what the README says it prints', async () => {
    const code = blockAfter('<!-- example:', 'js');
    const expected = blockAfter('It prints:', 'text');
    // Beside node_modules, as an application's script would be.
    const script = path.join(packageDir, '..', '..', 'readme-example.js');
    fs.writeFileSync(script, code);
    const { stdout, stderr } = await new Promise((resolve, reject) => {
        execFile(process.execPath, [script], { timeout: 60000 }, (error, out, err) =>
            (error ? reject(Object.assign(error, { stderr: err })) : resolve({ stdout: out, stderr: err })));
    });
    assert.equal(stderr, '');
    assert.equal(stdout.replace(/\r\n/g, '\n'), expected);
});
