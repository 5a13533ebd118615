// What the pi RpcClient tests share: the fake OpenAI-compatible server (its "agent" scenario,
// whose replies a test scripts through POST /_oru/script), an isolated home whose configuration
// points oru at it, and the peer's RpcClient running the built `oru --mode rpc` through
// oru_cli_shim.mjs.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { RpcClient } from '@mariozechner/pi-coding-agent';

const here = dirname(fileURLToPath(import.meta.url));
const binDir = process.env.ORU_FAKE_BIN_DIR;

// Starts the fake and oru; args are oru's extra command-line arguments.
export async function startOru({ args = [] } = {}) {
  const fake = spawn(join(binDir, 'oru_interop_fake_openai'), [], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: fake.stdout });
  const urls = JSON.parse(await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    fake.once('exit', (code) => reject(new Error(`fake exited with ${code}`)));
  }));
  const server = urls.agent.replace(/\/v1$/, '');

  // Nothing of the real home folder is read or written.
  const root = mkdtempSync(join(tmpdir(), 'oru-pi-rpc-'));
  const home = join(root, 'home');
  const oruHome = join(root, 'oru-home');
  const work = join(root, 'work');
  for (const dir of [home, oruHome, work]) mkdirSync(dir);
  const exitFile = join(root, 'exit-code');
  writeFileSync(join(oruHome, 'config.yaml'), [
    'default_model: {provider_id: fake, model_id: fake-chat}',
    'providers:',
    '  fake:',
    '    protocol: openai-chat-completions',
    `    base_url: ${urls.agent}`,
    '    credential: {source: env, key: ORU_FAKE_KEY}',
    '    models:',
    '      fake-chat: {context_window: 32000, max_output: 4096, capabilities: {tools: true, streaming: true}}',
    '      fake-think: {context_window: 64000, max_output: 4096, capabilities: {tools: true, streaming: true, reasoning: true}}',
    '',
  ].join('\n'));

  const client = new RpcClient({
    cliPath: join(here, 'oru_cli_shim.mjs'),
    cwd: work,
    args,
    env: {
      HOME: home,
      ORU_HOME: oruHome,
      TMPDIR: root,
      PATH: process.env.PATH,
      ORU_BIN: join(binDir, 'oru'),
      ORU_FAKE_KEY: 'test-key',
      ORU_NO_UPDATE_CHECK: '1',
      ORU_SHIM_EXIT_FILE: exitFile,
    },
  });
  await client.start();

  return {
    client,
    work,
    exitFile,
    // Replaces the fake's replies: a list of replies, each a list of steps.
    async script(replies) {
      const r = await fetch(`${server}/_oru/script`, { method: 'POST', body: JSON.stringify(replies) });
      if (!r.ok) throw new Error(`script refused: ${await r.text()}`);
    },
    // The body of the last chat request oru sent.
    async lastRequest() {
      return JSON.parse(await (await fetch(`${server}/_oru/last/chat`)).text());
    },
    async stop() {
      await client.stop();
      fake.stdin.end();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Resolves with the first event that pred accepts.
export function nextEvent(client, pred, timeout = 20_000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      off();
      reject(new Error('no such event in time'));
    }, timeout);
    const off = client.onEvent((e) => {
      if (!pred(e)) return;
      clearTimeout(timer);
      off();
      resolve(e);
    });
  });
}

// Every event from now on, until the returned function is called; it gives them.
export function recordEvents(client) {
  const events = [];
  const off = client.onEvent((e) => events.push(e));
  return () => {
    off();
    return events;
  };
}

// A reply streaming text in pieces, then its end.
export function textReply(...pieces) {
  return [...pieces.map((p) => (typeof p === 'number' ? { pause_ms: p } : { text: p })),
    { finish: 'stop' }, { usage: [12, 5] }];
}
