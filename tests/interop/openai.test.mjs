// The official OpenAI client against oru's fake OpenAI API: streamed Chat Completions and
// Responses answers with reasoning, text, a tool call and usage, and authentication errors.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import OpenAI from 'openai';

let fake;
let baseURL;

before(async () => {
  fake = spawn(join(process.env.ORU_FAKE_BIN_DIR, 'oru_interop_fake_openai'), [], {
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
  return new OpenAI({ apiKey, baseURL, maxRetries: 0, timeout: 10_000 });
}

const tools = [{
  type: 'function',
  function: {
    name: 'get_weather',
    parameters: { type: 'object', properties: { city: { type: 'string' } } },
  },
}];

test('chat completions: streams reasoning, text, a tool call and usage', async () => {
  const stream = await client('test-key').chat.completions.create({
    model: 'gpt-4o',
    stream: true,
    stream_options: { include_usage: true },
    tools,
    messages: [{ role: 'user', content: 'Weather in Paris?' }],
  });
  let text = '';
  let reasoning = '';
  let finish = null;
  let usage = null;
  const calls = new Map();
  for await (const chunk of stream) {
    assert.equal(chunk.object, 'chat.completion.chunk');
    assert.equal(chunk.model, 'gpt-4o');
    if (chunk.usage) usage = chunk.usage;
    const choice = chunk.choices[0];
    if (!choice) continue;
    text += choice.delta.content ?? '';
    reasoning += choice.delta.reasoning_content ?? '';
    for (const call of choice.delta.tool_calls ?? []) {
      const seen = calls.get(call.index) ?? { id: '', name: '', arguments: '' };
      seen.id ||= call.id ?? '';
      seen.name ||= call.function?.name ?? '';
      seen.arguments += call.function?.arguments ?? '';
      calls.set(call.index, seen);
    }
    finish = choice.finish_reason ?? finish;
  }
  assert.equal(text, 'Checking Paris.');
  assert.equal(reasoning, 'Looking up the weather.');
  assert.equal(finish, 'tool_calls');
  assert.deepEqual([...calls.values()], [
    { id: 'call_01', name: 'get_weather', arguments: '{"city": "Paris"}' },
  ]);
  assert.equal(usage.prompt_tokens, 25);
  assert.equal(usage.completion_tokens, 42);
  assert.equal(usage.prompt_tokens_details.cached_tokens, 3);
  assert.equal(usage.completion_tokens_details.reasoning_tokens, 7);
});

test('chat completions: the stream helper assembles the same answer', async () => {
  const runner = client('test-key').chat.completions.stream({
    model: 'gpt-4o',
    tools,
    messages: [{ role: 'user', content: 'Weather in Paris?' }],
  });
  const completion = await runner.finalChatCompletion();
  const choice = completion.choices[0];
  assert.equal(choice.finish_reason, 'tool_calls');
  assert.equal(choice.message.content, 'Checking Paris.');
  assert.equal(choice.message.tool_calls.length, 1);
  assert.equal(choice.message.tool_calls[0].id, 'call_01');
  assert.equal(choice.message.tool_calls[0].function.name, 'get_weather');
  assert.deepEqual(JSON.parse(choice.message.tool_calls[0].function.arguments), { city: 'Paris' });
});

test('responses: streams reasoning, text, a function call and usage', async () => {
  const stream = client('test-key').responses.stream({
    model: 'gpt-5',
    input: 'Weather in Paris?',
    reasoning: { effort: 'low', summary: 'auto' },
    include: ['reasoning.encrypted_content'],
    tools: [{
      type: 'function',
      name: 'get_weather',
      strict: false,
      parameters: { type: 'object', properties: { city: { type: 'string' } } },
    }],
  });
  const types = [];
  let text = '';
  let summary = '';
  stream.on('event', (e) => types.push(e.type));
  stream.on('response.output_text.delta', (e) => { text += e.delta; });
  stream.on('response.reasoning_summary_text.delta', (e) => { summary += e.delta; });
  const response = await stream.finalResponse();

  assert.equal(response.status, 'completed');
  assert.equal(response.model, 'gpt-5');
  assert.deepEqual(response.output.map((o) => o.type), ['reasoning', 'message', 'function_call']);
  assert.equal(response.output[0].summary[0].text, 'Looking up the weather.');
  assert.equal(response.output[0].encrypted_content, 'enc-abc');
  assert.equal(response.output_text, 'Checking Paris.');
  assert.equal(text, 'Checking Paris.');
  assert.equal(summary, 'Looking up the weather.');
  const call = response.output[2];
  assert.equal(call.call_id, 'call_01');
  assert.equal(call.name, 'get_weather');
  assert.deepEqual(JSON.parse(call.arguments), { city: 'Paris' });
  assert.equal(response.usage.input_tokens, 25);
  assert.equal(response.usage.input_tokens_details.cached_tokens, 3);
  assert.equal(response.usage.output_tokens, 42);
  assert.equal(response.usage.output_tokens_details.reasoning_tokens, 7);
  assert.equal(types[0], 'response.created');
  assert.equal(types.at(-1), 'response.completed');
});

for (const [name, call] of [
  ['chat completions', (c) => c.chat.completions.create({
    model: 'gpt-4o', stream: true, messages: [{ role: 'user', content: 'hi' }],
  })],
  ['responses', (c) => c.responses.create({ model: 'gpt-5', stream: true, input: 'hi' })],
]) {
  test(`${name}: a wrong key is an authentication error`, async () => {
    await assert.rejects(call(client('wrong-key')), (err) => {
      assert.ok(err instanceof OpenAI.AuthenticationError, `got ${err?.constructor?.name}`);
      assert.equal(err.status, 401);
      assert.equal(err.code, 'invalid_api_key');
      assert.equal(err.type, 'invalid_request_error');
      return true;
    });
  });
}
