// The pi coding agent's own RpcClient drives the built `oru --mode rpc` (through
// oru_cli_shim.mjs, which stands in for the peer's CLI) against the fake OpenAI-compatible
// model server: a prompt and the events it streams, the session state, a shell command of the
// client, and the end by SIGTERM.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { RpcClient } from '@mariozechner/pi-coding-agent';

const here = dirname(fileURLToPath(import.meta.url));
const binDir = process.env.ORU_FAKE_BIN_DIR;
let fake;
let root;
let exitFile;
let client;

before(async () => {
  fake = spawn(join(binDir, 'oru_interop_fake_openai'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: fake.stdout });
  const urls = JSON.parse(await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    fake.once('exit', (code) => reject(new Error(`fake exited with ${code}`)));
  }));

  // Nothing of the real home folder is read or written.
  root = mkdtempSync(join(tmpdir(), 'oru-pi-rpc-'));
  const home = join(root, 'home');
  const oruHome = join(root, 'oru-home');
  const work = join(root, 'work');
  for (const dir of [home, oruHome, work]) mkdirSync(dir);
  exitFile = join(root, 'exit-code');
  writeFileSync(join(oruHome, 'config.yaml'), [
    'default_model: {provider_id: fake, model_id: fake-chat}',
    'providers:',
    '  fake:',
    '    protocol: openai-chat-completions',
    `    base_url: ${urls.agent}`,
    '    credential: {source: env, key: ORU_FAKE_KEY}',
    '    models:',
    '      fake-chat: {context_window: 32000, max_output: 4096, capabilities: {tools: true, streaming: true}}',
    '',
  ].join('\n'));

  client = new RpcClient({
    cliPath: join(here, 'oru_cli_shim.mjs'),
    cwd: work,
    env: {
      HOME: home,
      ORU_HOME: oruHome,
      ORU_BIN: join(binDir, 'oru'),
      ORU_FAKE_KEY: 'test-key',
      ORU_NO_UPDATE_CHECK: '1',
      ORU_SHIM_EXIT_FILE: exitFile,
    },
  });
  await client.start();
});

after(async () => {
  await client?.stop();
  fake?.stdin.end();
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a prompt streams its events through agent_end', async () => {
  const events = await client.promptAndWait('Say hello', undefined, 30_000);
  // oru adds events of its own (entry_appended); the peer's client passes them on unread.
  const types = events.map((e) => e.type).filter((t) => t !== 'entry_appended');
  assert.equal(types[0], 'agent_start');
  assert.equal(types.at(-1), 'agent_end');
  for (const t of ['turn_start', 'message_start', 'message_update', 'message_end', 'turn_end']) {
    assert.ok(types.includes(t), `no ${t} in ${types.join(' ')}`);
  }
  const text = events
    .filter((e) => e.type === 'message_update' && e.assistantMessageEvent?.type === 'text_delta')
    .map((e) => e.assistantMessageEvent.delta)
    .join('');
  assert.equal(text, 'Hello from the fake.');

  const end = events.at(-1);
  const reply = end.messages.at(-1);
  assert.equal(reply.role, 'assistant');
  assert.deepEqual(reply.content, [{ type: 'text', text: 'Hello from the fake.' }]);
  assert.equal(reply.provider, 'fake');
  assert.equal(reply.model, 'fake-chat');
  assert.equal(reply.usage.input, 12);
  assert.equal(reply.usage.output, 5);
  assert.equal(await client.getLastAssistantText(), 'Hello from the fake.');
});

test('get_state names the session, its model and its messages', async () => {
  const state = await client.getState();
  assert.match(state.sessionId, /^ses_/);
  assert.equal(state.model.provider, 'fake');
  assert.equal(state.model.id, 'fake-chat');
  assert.equal(state.isStreaming, false);
  assert.equal(state.isCompacting, false);
  assert.equal(state.messageCount, 2);
  assert.equal(state.pendingMessageCount, 0);
});

test('bash runs in the working folder and is kept out of the statistics', async () => {
  const result = await client.bash('echo "from $(basename "$PWD")"; exit 3');
  assert.equal(result.output, 'from work\n');
  assert.equal(result.exitCode, 3);
  assert.equal(result.cancelled, false);
  assert.equal(result.truncated, false);
  const stats = await client.getSessionStats();
  assert.equal(stats.userMessages, 1);
  assert.equal(stats.assistantMessages, 1);
  assert.equal(stats.toolResults, 0);
});

// stop() sends SIGTERM and kills the process if it has not ended within a second; the test
// sends the same signal itself and waits as long as oru needs, so that a loaded machine cannot
// turn oru's own exit into the client's SIGKILL.
test('SIGTERM, as stop() sends it, ends oru with 143', async () => {
  const child = client.process;
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  child.kill('SIGTERM');
  assert.equal(await exited, 143);
  assert.equal(readFileSync(exitFile, 'utf8').trim(), '143');
  await client.stop();
  client = null;
});
