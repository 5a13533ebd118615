// The official Gemini client against oru's fake Gemini service, and the request it sends for a
// conversation compared with the one oru's client sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { GoogleGenAI, ApiError } from '@google/genai';
import { recordingServer, oruRequest, shape, PNG_BASE64 } from './request_shape.mjs';

let fake;
let baseUrl;

before(async () => {
  const bin = path.join(process.env.ORU_FAKE_BIN_DIR ?? '', 'oru_interop_fake_gemini');
  fake = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: fake.stdout });
  baseUrl = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    fake.once('error', reject);
    fake.once('exit', (code) => reject(new Error(`fake exited with ${code}`)));
  });
});

after(() => {
  fake?.stdin.end();
});

function client(apiKey) {
  return new GoogleGenAI({ apiKey, httpOptions: { baseUrl } });
}

test('streams thought, text, a function call and usage', async () => {
  const stream = await client('test-key').models.generateContentStream({
    model: 'gemini-2.5-flash',
    contents: 'What is the weather in Paris?',
    config: {
      tools: [{ functionDeclarations: [{ name: 'get_weather', parameters: { type: 'OBJECT', properties: { city: { type: 'STRING' } } } }] }],
    },
  });
  let text = '';
  let thoughts = '';
  const calls = [];
  let finishReason;
  let usage;
  for await (const chunk of stream) {
    for (const part of chunk.candidates?.[0]?.content?.parts ?? []) {
      if (part.thought) thoughts += part.text ?? '';
      else if (part.text) text += part.text;
    }
    calls.push(...(chunk.functionCalls ?? []));
    finishReason = chunk.candidates?.[0]?.finishReason ?? finishReason;
    usage = chunk.usageMetadata ?? usage;
  }
  assert.equal(thoughts, 'Looking up the weather.');
  assert.equal(text, 'Let me check that for you.');
  assert.equal(calls.length, 1);
  assert.equal(calls[0].name, 'get_weather');
  assert.deepEqual(calls[0].args, { city: 'Paris', unit: 'celsius' });
  assert.equal(finishReason, 'STOP');
  assert.equal(usage.promptTokenCount, 42);
  assert.equal(usage.candidatesTokenCount, 17);
  assert.equal(usage.totalTokenCount, 59);
});

test('a wrong key is refused as the service refuses it', async () => {
  await assert.rejects(
    client('wrong-key').models.generateContentStream({ model: 'gemini-2.5-flash', contents: 'hi' }),
    (err) => err instanceof ApiError && err.status === 400 && /API key not valid/.test(err.message),
  );
});

test('a quota error maps to ApiError 429', async () => {
  await assert.rejects(
    client('test-key').models.generateContentStream({ model: 'gemini-2.5-flash', contents: 'hi' }),
    (err) => err instanceof ApiError && err.status === 429 && /RESOURCE_EXHAUSTED/.test(err.message),
  );
});

test('our request for a conversation has the structure of the official client\'s', async () => {
  const rec = await recordingServer();
  try {
    const sdk = new GoogleGenAI({ apiKey: 'test-key', httpOptions: { baseUrl: rec.url } });
    await assert.rejects(sdk.models.generateContentStream({
      model: 'gemini-3-flash-preview',
      contents: [
        { role: 'user', parts: [{ text: 'What is in this picture?' }, { inlineData: { mimeType: 'image/png', data: PNG_BASE64 } }] },
        { role: 'model', parts: [
          { text: 'Let me look closer.' },
          { functionCall: { name: 'describe', args: { detail: 'high' } }, thoughtSignature: 'sig-g' },
        ] },
        { role: 'user', parts: [{ functionResponse: { name: 'describe', response: { output: 'a red pixel' } } }] },
      ],
      config: {
        systemInstruction: 'You are terse.',
        maxOutputTokens: 4096,
        thinkingConfig: { thinkingLevel: 'LOW', includeThoughts: true },
        tools: [{ functionDeclarations: [{
          name: 'describe',
          description: 'Describes the picture',
          parameters: { type: 'object', properties: { detail: { type: 'string' } }, required: ['detail'] },
        }] }],
      },
    }));
    const theirs = rec.requests[0];
    const ours = await oruRequest('fake_gemini');
    const theirBody = JSON.parse(theirs.body);
    assert.equal(ours.path.replace(/^.*\/models\//, ''), theirs.path.replace(/^.*\/models\//, ''));
    assert.equal(ours.query, theirs.query.replace(/^\?/, ''));
    assert.equal(ours.headers['x-goog-api-key'], theirs.headers['x-goog-api-key']);
    assert.deepEqual(shape(ours.body), shape(theirBody));
    // Same values where the encoding matters: the image bytes, the signature on its call, the
    // tool schema, the thinking settings.
    assert.deepEqual(ours.body.contents, theirBody.contents);
    assert.deepEqual(ours.body.tools, theirBody.tools);
    assert.deepEqual(ours.body.generationConfig, theirBody.generationConfig);
  } finally {
    await rec.close();
  }
});
