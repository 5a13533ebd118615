// The pi coding agent's own RpcClient drives the built `oru --mode rpc` (through
// oru_cli_shim.mjs, which stands in for the peer's CLI) against the fake OpenAI-compatible
// model server: a prompt and the events it streams, the session state, models and thinking
// levels, sessions, the client's shell commands, the settings switches, and the end by SIGTERM.
// Calls that answer no data are checked through the client's send, which gives the response.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { nextEvent, recordEvents, startOru, textReply } from './pi_rpc_harness.mjs';

let oru;
let client;

before(async () => {
  oru = await startOru();
  client = oru.client;
});

after(async () => {
  await oru?.stop();
});

// Sends one command and checks that it succeeded.
async function ok(command) {
  const response = await client.send(command);
  assert.equal(response.success, true, `${command.type}: ${response.error}`);
  return response;
}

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
  const messages = await client.getMessages();
  assert.deepEqual(messages.map((m) => m.role), ['user', 'assistant']);
  assert.equal(messages[0].content, 'Say hello');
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
  assert.equal(stats.tokens.input, 12);
  assert.equal(stats.tokens.output, 5);
});

test('abortBash cancels a running shell command', async () => {
  const started = nextEvent(client, (e) => e.type === 'bash_execution_update');
  const running = client.bash('echo started; sleep 30; echo never');
  await started;
  await client.abortBash();
  const result = await running;
  assert.equal(result.cancelled, true);
  assert.equal(result.exitCode, null);
  assert.match(result.output, /^started\n/);
  assert.doesNotMatch(result.output, /never/);
});

test('models: the configured provider\'s, set by name and cycled', async () => {
  const models = await client.getAvailableModels();
  assert.deepEqual(models.map((m) => `${m.provider}/${m.id}`), ['fake/fake-chat', 'fake/fake-think']);
  assert.equal(models[1].reasoning, true);
  assert.equal(models[1].contextWindow, 64000);

  await assert.rejects(client.setModel('fake', 'nope'), /Model not found: fake\/nope/);
  const set = await client.setModel('fake', 'fake-think');
  assert.equal(set.provider, 'fake');
  assert.equal(set.id, 'fake-think');
  assert.equal((await client.getState()).model.id, 'fake-think');

  const cycled = await client.cycleModel();
  assert.equal(cycled.model.id, 'fake-chat');
  assert.equal(cycled.isScoped, false);
  assert.equal(cycled.thinkingLevel, 'off');  // fake-chat does not reason
  assert.equal((await client.getState()).model.id, 'fake-chat');
  assert.equal((await client.cycleModel()).model.id, 'fake-think');
});

test('thinking levels follow the model', async () => {
  await client.setModel('fake', 'fake-think');
  const changed = recordEvents(client);
  await client.setThinkingLevel('low');
  assert.equal((await client.getState()).thinkingLevel, 'low');
  assert.deepEqual(await client.cycleThinkingLevel(), { level: 'medium' });
  await client.setThinkingLevel('xhigh');  // more than the model offers
  assert.equal((await client.getState()).thinkingLevel, 'high');
  const refused = await client.send({ type: 'set_thinking_level', level: 'HIGH' });
  assert.equal(refused.success, false);
  assert.equal(refused.error, 'Invalid thinking level: HIGH');
  const levels = changed()
    .filter((e) => e.type === 'thinking_level_changed')
    .map((e) => e.level);
  assert.deepEqual(levels.slice(-2), ['medium', 'high']);

  await client.setModel('fake', 'fake-chat');
  assert.equal(await client.cycleThinkingLevel(), null);
  const available = await ok({ type: 'get_available_thinking_levels' });
  assert.deepEqual(available.data.levels, ['off']);
  assert.equal((await client.getState()).thinkingLevel, 'off');
});

test('sessions: name, clone, fork, new and switch', async () => {
  await client.setSessionName('first');
  const first = await client.getState();
  assert.equal(first.sessionName, 'first');
  const forkable = await client.getForkMessages();
  assert.deepEqual(forkable.map((m) => m.text), ['Say hello']);

  assert.deepEqual(await client.clone(), { cancelled: false });
  const cloned = await client.getState();
  assert.notEqual(cloned.sessionId, first.sessionId);
  assert.equal(cloned.sessionName, 'first (copy)');
  assert.equal(cloned.messageCount, first.messageCount);

  assert.deepEqual(await client.fork(forkable[0].entryId), { text: 'Say hello', cancelled: false });
  const forked = await client.getState();
  assert.notEqual(forked.sessionId, cloned.sessionId);
  assert.deepEqual((await client.getMessages()).map((m) => m.role), ['user']);
  await assert.rejects(client.fork('no-such-entry'), /Entry not found: no-such-entry/);

  assert.deepEqual(await client.newSession(), { cancelled: false });
  const fresh = await client.getState();
  assert.notEqual(fresh.sessionId, forked.sessionId);
  assert.equal(fresh.messageCount, 0);
  assert.equal(fresh.sessionName, undefined);
  assert.deepEqual(await client.getMessages(), []);
  assert.deepEqual(await client.getForkMessages(), []);
  assert.equal(await client.getLastAssistantText(), null);

  // The peer names sessions by file; the session's folder and its events file name it too.
  await assert.rejects(client.switchSession('/no/such/session'), /Session not found/);
  assert.deepEqual(
    await client.switchSession(join('sessions', first.sessionId, 'events.jsonl')),
    { cancelled: false },
  );
  const back = await client.getState();
  assert.equal(back.sessionId, first.sessionId);
  assert.equal(back.sessionName, 'first');
  assert.equal(back.messageCount, first.messageCount);
  assert.equal(await client.getLastAssistantText(), 'Hello from the fake.');
});

test('export, commands, compaction and the switches', async () => {
  const exported = await client.exportHtml('pages/session.JSONL');
  assert.match(exported.path, /\/pages\/session\.html$/);
  assert.match(readFileSync(exported.path, 'utf8'), /^<!doctype html>/);
  assert.deepEqual(await client.getCommands(), []);

  assert.equal((await client.getState()).autoCompactionEnabled, true);
  for (const command of [
    { type: 'set_auto_compaction', enabled: false },
    { type: 'set_auto_retry', enabled: false },
    { type: 'set_auto_retry', enabled: true },
    { type: 'abort_retry' },
    { type: 'set_steering_mode', mode: 'all' },
    { type: 'set_follow_up_mode', mode: 'all' },
  ]) {
    await ok(command);
  }
  const state = await client.getState();
  assert.equal(state.autoCompactionEnabled, false);
  assert.equal(state.steeringMode, 'all');
  assert.equal(state.followUpMode, 'all');

  // Too little to compact: the attempt is answered as skipped, and what the client was told
  // had started is ended.
  const events = recordEvents(client);
  const result = await client.compact('keep the greeting');
  assert.equal(result.skipped, true);
  assert.ok(result.skipReason.length > 0);
  const compaction = events().filter((e) => e.type.startsWith('compaction_'));
  assert.deepEqual(compaction.map((e) => e.type), ['compaction_start', 'compaction_end']);
  assert.equal(compaction[1].reason, 'manual');
  assert.equal(compaction[1].errorMessage, result.skipReason);
  assert.equal((await client.getState()).isCompacting, false);
});

test('compact summarises a long session; switched off, pressure alone does not', async () => {
  assert.deepEqual(await client.newSession(), { cancelled: false });
  const events = recordEvents(client);
  // Together well over the soft threshold of the 32,000-token window.
  for (let i = 0; i < 6; i++) {
    await client.promptAndWait(`Part ${i}: ${'lorem ipsum dolor sit amet '.repeat(300)}`, undefined, 30_000);
  }
  assert.deepEqual(events().filter((e) => e.type.startsWith('compaction_')), []);

  await oru.script([textReply('Short summary.')]);
  const during = recordEvents(client);
  const ended = nextEvent(client, (e) => e.type === 'compaction_end');
  const result = await client.compact('keep the parts');
  assert.equal(result.skipped, undefined);
  assert.match(result.summary, /Short summary\./);
  assert.match(result.summary, /keep the parts/);
  assert.ok(result.tokensBefore > result.estimatedTokensAfter, JSON.stringify(result));
  assert.equal((await client.getForkMessages()).length, 6);
  await ended;
  const compaction = during().filter((e) => e.type.startsWith('compaction_'));
  assert.deepEqual(compaction.map((e) => e.type), ['compaction_start', 'compaction_end']);
  assert.equal(compaction[1].result.summary, result.summary);
  assert.equal((await client.getState()).isCompacting, false);
  assert.ok((await client.getSessionStats()).contextUsage.tokens < result.tokensBefore);
});

// stop() sends SIGTERM and kills the process if it has not ended within a second; the test
// sends the same signal itself and waits as long as oru needs, so that a loaded machine cannot
// turn oru's own exit into the client's SIGKILL.
test('SIGTERM, as stop() sends it, ends oru with 143', async () => {
  const child = client.process;
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  child.kill('SIGTERM');
  assert.equal(await exited, 143);
  assert.equal(readFileSync(oru.exitFile, 'utf8').trim(), '143');
});
