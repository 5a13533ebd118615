// The official OpenAI client against oru's fake OpenAI API: streamed Chat Completions and
// Responses answers with reasoning, text, a tool call and usage, refusals, failures inside the
// stream, and authentication errors. Then the other direction: the official client and oru's
// own client send the same conversation, and the two requests must agree.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import OpenAI from 'openai';

const fakeBin = join(process.env.ORU_FAKE_BIN_DIR, 'oru_interop_fake_openai');
let fake;
let urls;
let baseURL;

before(async () => {
  fake = spawn(fakeBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: fake.stdout });
  urls = JSON.parse(await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    fake.once('exit', (code) => reject(new Error(`fake exited with ${code}`)));
  }));
  baseURL = urls.main;
});

after(() => {
  fake.stdin.end();
});

function client(apiKey, url = baseURL) {
  return new OpenAI({ apiKey, baseURL: url, maxRetries: 0, timeout: 10_000 });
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

test('chat completions: a refusal arrives as delta.refusal', async () => {
  const runner = client('test-key', urls.refusal).chat.completions.stream({
    model: 'gpt-4o',
    messages: [{ role: 'user', content: 'Something forbidden' }],
  });
  let refusal = '';
  runner.on('chunk', (chunk) => { refusal += chunk.choices[0]?.delta?.refusal ?? ''; });
  const completion = await runner.finalChatCompletion();
  assert.equal(refusal, "I can't help with that.");
  assert.equal(completion.choices[0].message.refusal, "I can't help with that.");
  assert.equal(completion.choices[0].finish_reason, 'stop');
});

test('responses: a refusal arrives as refusal events and a refusal part', async () => {
  const stream = client('test-key', urls.refusal).responses.stream({
    model: 'gpt-5', input: 'Something forbidden',
  });
  let deltas = '';
  let done = '';
  stream.on('response.refusal.delta', (e) => { deltas += e.delta; });
  stream.on('response.refusal.done', (e) => { done = e.refusal; });
  const response = await stream.finalResponse();
  assert.equal(deltas, "I can't help with that.");
  assert.equal(done, "I can't help with that.");
  assert.equal(response.output[0].content.length, 1);
  assert.equal(response.output[0].content[0].type, 'refusal');
  assert.equal(response.output[0].content[0].refusal, "I can't help with that.");
});

test('chat completions: an error inside the stream is an API error with its code', async () => {
  const stream = await client('test-key', urls.failure).chat.completions.create({
    model: 'gpt-4o', stream: true, messages: [{ role: 'user', content: 'hi' }],
  });
  await assert.rejects(async () => { for await (const _ of stream) { /* drain */ } }, (err) => {
    assert.ok(err instanceof OpenAI.APIError, `got ${err?.constructor?.name}`);
    assert.equal(err.code, 'rate_limit_exceeded');
    assert.match(err.message, /Rate limit reached/);
    return true;
  });
});

test('responses: a failed response carries its error code', async () => {
  const stream = await client('test-key', urls.failure).responses.create({
    model: 'gpt-5', stream: true, input: 'hi',
  });
  const events = [];
  for await (const e of stream) events.push(e);
  const last = events.at(-1);
  assert.equal(last.type, 'response.failed');
  assert.equal(last.response.status, 'failed');
  assert.deepEqual(last.response.error, { code: 'rate_limit_exceeded', message: 'Rate limit reached' });
});

// --- the same conversation from both clients -----------------------------------------------

const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).toString('base64');
const pdf = Buffer.from('%PDF-1.4').toString('base64');
const readFile = {
  name: 'read_file',
  description: 'Reads a file',
  parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
};

// The body oru's client sends for the conversation (tests/interop/fake_openai_main.cpp).
function oursFor(kind) {
  return new Promise((resolve, reject) => {
    execFile(fakeBin, ['--send', kind], (err, stdout, stderr) => {
      if (err) reject(new Error(`oru's ${kind} request was refused: ${stderr || err.message}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

async function lastRequest(kind) {
  const res = await fetch(`${new URL(baseURL).origin}/_oru/last/${kind}`);
  assert.equal(res.status, 200);
  return res.json();
}

// Same members, same order of items, same encodings (data URLs, strings or part lists).
function assertSameRequest(ours, theirs) {
  const shape = (v) => {
    if (Array.isArray(v)) return v.map(shape);
    if (v && typeof v === 'object') {
      return Object.fromEntries(Object.keys(v).sort().map((k) => [k, shape(v[k])]));
    }
    if (typeof v === 'string' && v.startsWith('data:')) return v.slice(0, v.indexOf(',') + 1);
    return typeof v;
  };
  assert.deepStrictEqual(shape(ours), shape(theirs), 'the structure differs');
  assert.deepStrictEqual(ours, theirs, 'the values differ');
}

test('chat completions: oru sends the conversation as the official client does', async () => {
  const stream = await client('test-key').chat.completions.create({
    model: 'gpt-4o',
    messages: [
      { role: 'system', content: 'Be brief.' },
      {
        role: 'user',
        content: [
          { type: 'text', text: 'What is in these?' },
          { type: 'image_url', image_url: { url: `data:image/png;base64,${png}` } },
          { type: 'file', file: { file_data: `data:application/pdf;base64,${pdf}`, filename: 'report.pdf' } },
        ],
      },
      {
        role: 'assistant',
        content: 'Let me look.',
        tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'read_file', arguments: '{"path":"a.txt"}' } }],
      },
      { role: 'tool', tool_call_id: 'call_1', content: 'hello' },
      { role: 'user', content: 'Thanks' },
    ],
    tools: [{ type: 'function', function: readFile }],
    stream: true,
    stream_options: { include_usage: true },
  });
  for await (const _ of stream) { /* drain */ }
  assertSameRequest(await oursFor('chat'), await lastRequest('chat'));
});

test('responses: oru sends the conversation, reasoning replayed, as the official client does', async () => {
  const stream = await client('test-key').responses.create({
    model: 'gpt-5',
    instructions: 'Be brief.',
    input: [
      {
        role: 'user',
        content: [
          { type: 'input_text', text: 'What is in these?' },
          { type: 'input_image', detail: 'auto', image_url: `data:image/png;base64,${png}` },
          { type: 'input_file', detail: 'auto', file_data: `data:application/pdf;base64,${pdf}`, filename: 'report.pdf' },
        ],
      },
      { type: 'reasoning', id: 'rs_1', summary: [{ type: 'summary_text', text: 'Need the file.' }], encrypted_content: 'ENC' },
      { role: 'assistant', content: 'Let me look.' },
      { type: 'function_call', call_id: 'call_1', name: 'read_file', arguments: '{"path":"a.txt"}' },
      { type: 'function_call_output', call_id: 'call_1', output: 'hello' },
      { role: 'user', content: 'Thanks' },
    ],
    tools: [{ type: 'function', ...readFile, strict: false }],
    reasoning: { effort: 'low', summary: 'auto' },
    include: ['reasoning.encrypted_content'],
    stream: true,
  });
  for await (const _ of stream) { /* drain */ }
  assertSameRequest(await oursFor('responses'), await lastRequest('responses'));
});
