// The pi coding agent's RpcClient drives runs of the built `oru --mode rpc` under the
// request-approval preset, with the fake model server's replies scripted per test: a bash tool
// call that the client approves (or refuses) through extension_ui_request, steering and
// follow-up messages during a run, and abort.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { nextEvent, startOru, textReply } from './pi_rpc_harness.mjs';

let oru;
let client;

before(async () => {
  oru = await startOru({ args: ['--execution-preset', 'request-approval'] });
  client = oru.client;
});

after(async () => {
  await oru?.stop();
});

// Answers every confirm dialog with `confirmed`; gives the requests seen when called.
function answerDialogs(confirmed) {
  const requests = [];
  const off = client.onEvent((e) => {
    if (e.type !== 'extension_ui_request') return;
    requests.push(e);
    client.process.stdin.write(`${JSON.stringify({ type: 'extension_ui_response', id: e.id, confirmed })}\n`);
  });
  return () => {
    off();
    return requests;
  };
}

function toolCallReply(id, command) {
  return [{ text: 'Let me do that.' }, { tool_call: [0, id, 'bash', JSON.stringify({ command })] },
    { finish: 'tool_calls' }, { usage: [20, 8] }];
}

const deltas = (events, type) => events
  .filter((e) => e.type === 'message_update' && e.assistantMessageEvent.type === type)
  .map((e) => e.assistantMessageEvent);

test('a bash tool call the client approves runs, and the run streams every step', async () => {
  await oru.script([toolCallReply('call_1', 'mkdir made && echo made'), textReply('Done.')]);
  const dialogs = answerDialogs(true);
  const events = await client.promptAndWait('Make a folder', undefined, 30_000);
  const requests = dialogs();

  assert.equal(requests.length, 1);
  assert.equal(requests[0].method, 'confirm');
  assert.equal(requests[0].title, 'Allow bash?');
  assert.match(requests[0].message, /Allow bash to execute/);
  assert.ok(existsSync(join(oru.work, 'made')));

  const args = { command: 'mkdir made && echo made' };
  assert.equal(deltas(events, 'text_delta').map((d) => d.delta).join(''), 'Let me do that.Done.');
  const callEnd = deltas(events, 'toolcall_end');
  assert.deepEqual(callEnd.map((d) => d.toolCall), [{ type: 'toolCall', id: 'call_1', name: 'bash', arguments: args }]);
  assert.equal(callEnd[0].contentIndex, 1);

  const start = events.find((e) => e.type === 'tool_execution_start');
  assert.equal(start.toolCallId, 'call_1');
  assert.deepEqual(start.args, args);
  const end = events.find((e) => e.type === 'tool_execution_end');
  assert.equal(end.isError, false);
  assert.deepEqual(end.result.content, [{ type: 'text', text: 'made\n' }]);

  // Two model calls, two pi turns; the first turn lists its tool result.
  const types = events.map((e) => e.type);
  assert.equal(types.filter((t) => t === 'turn_start').length, 2);
  assert.equal(types.filter((t) => t === 'turn_end').length, 2);
  const firstTurn = events.find((e) => e.type === 'turn_end');
  assert.deepEqual(firstTurn.toolResults.map((m) => m.toolCallId), ['call_1']);

  const run = events.at(-1).messages;
  assert.deepEqual(run.map((m) => m.role), ['user', 'assistant', 'toolResult', 'assistant']);
  assert.deepEqual(run[1].content.at(-1).arguments, args);
  assert.equal(run[1].stopReason, 'toolUse');
  assert.equal(run[2].isError, false);
  assert.equal(await client.getLastAssistantText(), 'Done.');
  assert.deepEqual((await client.getMessages()).slice(-3).map((m) => m.role),
    ['assistant', 'toolResult', 'assistant']);
});

test('a refused approval keeps the command from running', async () => {
  await oru.script([toolCallReply('call_2', 'mkdir refused'), textReply('Understood.')]);
  const dialogs = answerDialogs(false);
  const events = await client.promptAndWait('Make another', undefined, 30_000);
  assert.equal(dialogs().length, 1);
  assert.ok(!existsSync(join(oru.work, 'refused')));
  const end = events.find((e) => e.type === 'tool_execution_end');
  assert.equal(end.toolCallId, 'call_2');
  assert.equal(end.isError, true);
  assert.equal(events.at(-1).type, 'agent_end');
});

test('steering and a follow-up sent during a run reach the model in order', async () => {
  await oru.script([textReply('Working', 1500, ' on it.'), textReply('Steered.'), textReply('Followed.')]);
  const streaming = nextEvent(client, (e) => e.type === 'message_update');
  const collected = client.collectEvents(30_000);
  await client.prompt('Start');
  await streaming;

  // A plain prompt while the agent streams must say how to queue.
  const busy = await client.send({ type: 'prompt', message: 'Now?' });
  assert.equal(busy.success, false);
  assert.match(busy.error, /^Agent is already processing/);
  await client.steer('Also this');
  await client.followUp('And then that');
  assert.equal((await client.getState()).pendingMessageCount, 2);
  const events = await collected;

  const queues = events.filter((e) => e.type === 'queue_update').map((e) => [e.steering, e.followUp]);
  // Each report reads the queues as they are when it is made: both messages wait together.
  assert.ok(queues.some((q) => JSON.stringify(q) === '[["Also this"],["And then that"]]'),
    JSON.stringify(queues));
  assert.deepEqual(queues.at(-1), [[], []]);

  // One run from the prompt to the follow-up's answer.
  const types = events.map((e) => e.type);
  assert.equal(types.filter((t) => t === 'agent_start').length, 1);
  assert.equal(types.filter((t) => t === 'agent_end').length, 1);
  assert.equal(types.filter((t) => t === 'turn_start').length, types.filter((t) => t === 'turn_end').length);
  const said = (m) => (typeof m.content === 'string' ? m.content : m.content.map((c) => c.text).join(''));
  const expected = ['Start', 'Working on it.', 'Also this', 'Steered.', 'And then that', 'Followed.'];
  assert.deepEqual(events.at(-1).messages.map(said), expected);
  assert.deepEqual((await client.getMessages()).slice(-6).map(said), expected);
  const sent = (await oru.lastRequest()).messages.map((m) => m.content);
  assert.deepEqual(sent.slice(-5), expected.slice(0, 5));
  assert.equal((await client.getState()).pendingMessageCount, 0);
});

test('abort ends a run at once', async () => {
  await oru.script([textReply('Slow', 20_000, ' end.')]);
  const streaming = nextEvent(client, (e) => e.type === 'message_update');
  const ended = nextEvent(client, (e) => e.type === 'agent_end');
  const began = Date.now();
  await client.prompt('Take your time');
  await streaming;
  await client.abort();
  await ended;
  assert.ok(Date.now() - began < 10_000);
  const state = await client.getState();
  assert.equal(state.isStreaming, false);
  assert.equal(state.pendingMessageCount, 0);
});
