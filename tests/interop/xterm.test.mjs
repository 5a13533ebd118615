// The built oru's terminal UI as another terminal emulator sees it: oru_interop_record_tui runs
// oru on a pty read through libvterm and records every byte oru wrote, with libvterm's screens at
// marked points; each recording is replayed here into @xterm/headless, which must show the same
// rows (their text and where it ends), cursor and screen (normal or alternate) at each of those
// points.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import xterm from '@xterm/headless';
import { Unicode11Addon } from '@xterm/addon-unicode11';

const recorder = join(process.env.ORU_FAKE_BIN_DIR, 'oru_interop_record_tui');
const dir = mkdtempSync(join(tmpdir(), 'oru-xterm-'));
try {
  await promisify(execFile)(recorder, [dir], { timeout: 90_000 });
} catch (e) {
  rmSync(dir, { recursive: true, force: true });
  throw new Error(`recording failed: ${e.stderr || e.message}`);
}
const recordings = readdirSync(dir).filter((f) => f.endsWith('.json')).sort().map((f) => ({
  name: f.replace(/\.json$/, ''),
  ...JSON.parse(readFileSync(join(dir, f), 'utf8')),
  bytes: readFileSync(join(dir, f.replace(/\.json$/, '.out'))),
}));
rmSync(dir, { recursive: true, force: true });

function write(term, bytes) {
  return new Promise((resolve) => term.write(bytes, resolve));
}

// What the screen shows, read the way the recorder reads libvterm's.
function screen(term) {
  const buf = term.buffer.active;
  const rows = [];
  const ends = [];
  for (let r = 0; r < term.rows; r++) {
    const line = buf.getLine(buf.baseY + r);
    // libvterm's rows cut only trailing blanks, whether written or never touched.
    rows.push(line.translateToString(true).replace(/ +$/, ''));
    let end = 0;
    for (let c = 0; c < term.cols; c++) {
      const cell = line.getCell(c);
      if (cell.getChars() !== '' && cell.getChars() !== ' ') end = c + cell.getWidth();
    }
    ends.push(end);
  }
  return { rows, ends, cursor: [buf.cursorY, buf.cursorX], alt: buf.type === 'alternate' };
}

test('oru_interop_record_tui recorded the scenarios', () => {
  assert.deepEqual(recordings.map((r) => r.name), ['conversation', 'start']);
});

for (const rec of recordings) {
  test(`${rec.name}: @xterm/headless shows libvterm's screens`, async () => {
    const term = new xterm.Terminal({ cols: rec.cols, rows: rec.rows, allowProposedApi: true });
    // Out of the box xterm.js measures by Unicode 6, where emoji take one column; terminals
    // built on it load these widths, which libvterm and oru share.
    term.loadAddon(new Unicode11Addon());
    term.unicode.activeVersion = '11';
    let fed = 0;
    for (const step of rec.steps) {
      await write(term, rec.bytes.subarray(fed, step.at));
      fed = step.at;
      if (step.resize) {
        term.resize(...step.resize);
        continue;
      }
      const { rows, ends, cursor, alt } = step;
      assert.deepEqual(screen(term), { rows, ends, cursor, alt },
        `${rec.name}, ${step.label}`);
    }
    assert.equal(fed, rec.bytes.length, 'the last step is at the end of the output');
    term.dispose();
  });
}
