// The official Bedrock runtime client against oru's fake: a ConverseStream answer in the binary
// event-stream framing, signed with static fake credentials, and a throttling error; and the
// request it sends for a conversation compared with the one oru's client sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  BedrockRuntimeClient,
  ConverseStreamCommand,
  ThrottlingException,
} from '@aws-sdk/client-bedrock-runtime';
import { NodeHttpHandler } from '@smithy/node-http-handler';
import { recordingServer, oruRequest, shape, PNG_BASE64 } from './request_shape.mjs';

let fake;
let endpoint;

// The client must see neither the real home folder's AWS files nor AWS variables.
const home = mkdtempSync(join(tmpdir(), 'oru-interop-bedrock-'));
process.env.HOME = home;
process.env.AWS_CONFIG_FILE = join(home, 'config');
process.env.AWS_SHARED_CREDENTIALS_FILE = join(home, 'credentials');
for (const name of Object.keys(process.env)) {
  if (name.startsWith('AWS_') && !name.endsWith('_FILE')) delete process.env[name];
}

before(async () => {
  fake = spawn(join(process.env.ORU_FAKE_BIN_DIR, 'oru_interop_fake_bedrock'), [], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: fake.stdout });
  endpoint = await new Promise((resolve, reject) => {
    lines.once('line', resolve);
    fake.once('exit', (code) => reject(new Error(`fake exited with ${code}`)));
  });
});

after(() => {
  fake.stdin.end();
  rmSync(home, { recursive: true, force: true });
});

function client() {
  return new BedrockRuntimeClient({
    region: 'us-east-1',
    endpoint,
    credentials: { accessKeyId: 'AKIDFAKEEXAMPLE', secretAccessKey: 'fake-secret-key' },
    maxAttempts: 1,
    // The client's default handler speaks HTTP/2 with prior knowledge on a plain-text
    // endpoint; the service also takes HTTP/1.1, which the fake serves.
    requestHandler: new NodeHttpHandler(),
  });
}

test('streams text, a tool call, the stop reason and usage', async () => {
  const response = await client().send(
    new ConverseStreamCommand({
      modelId: 'anthropic.claude-3-5-sonnet-20240620-v1:0',
      messages: [{ role: 'user', content: [{ text: 'Weather in Paris?' }] }],
      toolConfig: {
        tools: [{ toolSpec: { name: 'get_weather', inputSchema: { json: { type: 'object' } } } }],
      },
    }),
  );
  let text = '';
  let toolInput = '';
  let tool;
  let stopReason;
  let usage;
  const kinds = [];
  for await (const event of response.stream) {
    kinds.push(Object.keys(event)[0]);
    if (event.contentBlockDelta?.delta?.text) text += event.contentBlockDelta.delta.text;
    if (event.contentBlockDelta?.delta?.toolUse) {
      assert.equal(event.contentBlockDelta.contentBlockIndex, 1);
      toolInput += event.contentBlockDelta.delta.toolUse.input;
    }
    if (event.contentBlockStart?.start?.toolUse) {
      tool = event.contentBlockStart.start.toolUse;
      assert.equal(event.contentBlockStart.contentBlockIndex, 1);
    }
    if (event.messageStop) stopReason = event.messageStop.stopReason;
    if (event.metadata) usage = event.metadata.usage;
  }
  assert.equal(kinds[0], 'messageStart');
  assert.equal(kinds.at(-1), 'metadata');
  assert.equal(text, 'Checking Paris.');
  assert.deepEqual(tool, { toolUseId: 'tooluse_1', name: 'get_weather' });
  assert.deepEqual(JSON.parse(toolInput), { city: 'Paris' });
  assert.equal(stopReason, 'tool_use');
  assert.equal(usage.inputTokens, 25);
  assert.equal(usage.outputTokens, 42);
  assert.equal(usage.totalTokens, 67);
});

test('a throttled request is a ThrottlingException', async () => {
  await assert.rejects(
    client().send(
      new ConverseStreamCommand({
        modelId: 'throttled-model',
        messages: [{ role: 'user', content: [{ text: 'hi' }] }],
      }),
    ),
    (err) => {
      assert.ok(err instanceof ThrottlingException, `got ${err?.name}`);
      assert.equal(err.$metadata.httpStatusCode, 429);
      assert.equal(err.message, 'Too many requests');
      return true;
    },
  );
});

test('our request for a conversation has the structure of the official client\'s', async () => {
  const rec = await recordingServer();
  try {
    const sdk = new BedrockRuntimeClient({
      region: 'us-east-1',
      endpoint: rec.url,
      credentials: { accessKeyId: 'AKIDFAKEEXAMPLE', secretAccessKey: 'fake-secret-key' },
      maxAttempts: 1,
      requestHandler: new NodeHttpHandler(),
    });
    await assert.rejects(sdk.send(new ConverseStreamCommand({
      modelId: 'global.anthropic.claude-sonnet-4-5-20250929-v1:0',
      system: [{ text: 'You are terse.' }],
      messages: [
        { role: 'user', content: [
          { text: 'What is in this picture?' },
          { image: { format: 'png', source: { bytes: Buffer.from(PNG_BASE64, 'base64') } } },
        ] },
        { role: 'assistant', content: [
          { reasoningContent: { reasoningText: { text: 'I should describe it.', signature: 'sig-b' } } },
          { text: 'Let me look closer.' },
          { toolUse: { toolUseId: 'tooluse_1', name: 'describe', input: { detail: 'high' } } },
        ] },
        { role: 'user', content: [
          { toolResult: { toolUseId: 'tooluse_1', content: [{ text: 'a red pixel' }], status: 'success' } },
        ] },
      ],
      toolConfig: { tools: [{ toolSpec: {
        name: 'describe',
        description: 'Describes the picture',
        inputSchema: { json: { type: 'object', properties: { detail: { type: 'string' } }, required: ['detail'] } },
      } }] },
      inferenceConfig: { maxTokens: 4096 },
      additionalModelRequestFields: { thinking: { type: 'enabled', budget_tokens: 2048 } },
    })));
    const theirs = rec.requests[0];
    const ours = await oruRequest('fake_bedrock');
    const theirBody = JSON.parse(theirs.body);
    assert.equal(ours.path, theirs.path);
    assert.match(ours.headers['content-type'], /^application\/json/);
    assert.deepEqual(shape(ours.body), shape(theirBody));
    // Same values where the encoding matters: the image bytes, the replayed signature, the ids,
    // the schema, the thinking settings.
    assert.deepEqual(ours.body.messages, theirBody.messages);
    assert.deepEqual(ours.body.toolConfig, theirBody.toolConfig);
    assert.deepEqual(ours.body.additionalModelRequestFields, theirBody.additionalModelRequestFields);
  } finally {
    await rec.close();
  }
});
