// The official Anthropic client against oru's fake Messages service: a streamed answer with
// thinking, text, a tool call and usage, and an authentication error; and the request the
// official client sends for a conversation compared with the one oru's client sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import Anthropic from '@anthropic-ai/sdk';
import { recordingServer, oruRequest, shape, PNG_BASE64 } from './request_shape.mjs';

let fake;
let baseURL;

for (const name of Object.keys(process.env)) {
  if (name.startsWith('ANTHROPIC_')) delete process.env[name];
}

before(async () => {
  fake = spawn(join(process.env.ORU_FAKE_BIN_DIR, 'oru_interop_fake_anthropic'), [], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: fake.stdout });
  baseURL = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    fake.once('exit', (code) => reject(new Error(`fake exited with ${code}`)));
  });
});

after(() => {
  fake.stdin.end();
});

function client(apiKey) {
  return new Anthropic({ apiKey, baseURL, maxRetries: 0, timeout: 10_000 });
}

test('streams thinking, text, a tool call and usage', async () => {
  const stream = client('test-key').messages.stream({
    model: 'claude-sonnet-4-5',
    max_tokens: 2048,
    thinking: { type: 'enabled', budget_tokens: 1024 },
    tools: [{ name: 'get_weather', input_schema: { type: 'object', properties: { city: { type: 'string' } } } }],
    messages: [{ role: 'user', content: 'Weather in Paris?' }],
  });
  const events = [];
  stream.on('streamEvent', (e) => events.push(e.type));
  let text = '';
  stream.on('text', (t) => { text += t; });
  const message = await stream.finalMessage();

  assert.equal(message.model, 'claude-sonnet-4-5');
  assert.equal(message.role, 'assistant');
  assert.equal(message.stop_reason, 'tool_use');
  assert.deepEqual(message.content.map((b) => b.type), ['thinking', 'text', 'tool_use']);
  assert.equal(message.content[0].thinking, 'Let me check the weather.');
  assert.equal(message.content[0].signature, 'sig-abc');
  assert.equal(message.content[1].text, 'Checking Paris.');
  assert.equal(text, 'Checking Paris.');
  assert.equal(message.content[2].id, 'toolu_01');
  assert.equal(message.content[2].name, 'get_weather');
  assert.deepEqual(message.content[2].input, { city: 'Paris' });
  assert.equal(message.usage.input_tokens, 25);
  assert.equal(message.usage.cache_read_input_tokens, 3);
  assert.equal(message.usage.cache_creation_input_tokens, 10);
  assert.equal(message.usage.output_tokens, 42);
  assert.equal(events[0], 'message_start');
  assert.equal(events.at(-1), 'message_stop');
});

test('a wrong key is an authentication error', async () => {
  await assert.rejects(
    client('wrong-key').messages.create({
      model: 'claude-sonnet-4-5',
      max_tokens: 16,
      stream: true,
      messages: [{ role: 'user', content: 'hi' }],
    }),
    (err) => {
      assert.ok(err instanceof Anthropic.AuthenticationError, `got ${err?.constructor?.name}`);
      assert.equal(err.status, 401);
      assert.equal(err.error?.error?.type, 'authentication_error');
      return true;
    },
  );
});

test('our request for a conversation has the structure of the official client\'s', async () => {
  const rec = await recordingServer();
  try {
    const sdk = new Anthropic({ apiKey: 'test-key', baseURL: rec.url, maxRetries: 0, timeout: 10_000 });
    await assert.rejects(sdk.messages.create({
      model: 'claude-sonnet-4-5',
      max_tokens: 4096,
      stream: true,
      system: [{ type: 'text', text: 'You are terse.' }],
      thinking: { type: 'enabled', budget_tokens: 2048 },
      tools: [{
        name: 'describe',
        description: 'Describes the picture',
        input_schema: { type: 'object', properties: { detail: { type: 'string' } }, required: ['detail'] },
      }],
      messages: [
        { role: 'user', content: [
          { type: 'text', text: 'What is in this picture?' },
          { type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG_BASE64 } },
        ] },
        { role: 'assistant', content: [
          { type: 'thinking', thinking: 'I should describe it.', signature: 'sig-1' },
          { type: 'text', text: 'Let me look closer.' },
          { type: 'tool_use', id: 'toolu_1', name: 'describe', input: { detail: 'high' } },
        ] },
        { role: 'user', content: [
          { type: 'tool_result', tool_use_id: 'toolu_1', is_error: false, content: [{ type: 'text', text: 'a red pixel' }] },
        ] },
      ],
    }));
    const theirs = rec.requests[0];
    const ours = await oruRequest('fake_anthropic');
    const theirBody = JSON.parse(theirs.body);
    assert.equal(ours.path, theirs.path);
    // Both name an API version; the library may name a later one than the one oru pins.
    assert.match(ours.headers['anthropic-version'], /^\d{4}-\d{2}-\d{2}$/);
    assert.ok(theirs.headers['anthropic-version']);
    // The key travels in x-api-key or as a bearer token; the service takes either.
    const key = (h) => h['x-api-key'] ?? h.authorization?.replace(/^Bearer /, '');
    assert.equal(key(ours.headers), key(theirs.headers));
    assert.match(ours.headers['content-type'], /^application\/json/);
    assert.deepEqual(shape(ours.body), shape(theirBody));
    // Same values where the encoding matters: the image bytes, the replayed signature, the ids.
    assert.deepEqual(ours.body.messages, theirBody.messages);
    assert.deepEqual(ours.body.tools, theirBody.tools);
    assert.deepEqual(ours.body.thinking, theirBody.thinking);
  } finally {
    await rec.close();
  }
});
