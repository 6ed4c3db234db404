// The official MCP TypeScript SDK client against `tavrel-zizaru mcp-server`, as a host runs it.
// A small daemon stand-in serves /api/v1/events on the data directory's ipc.sock, so the server's
// event bridge has a stream to follow. Usage: node client.mjs <tavrel-zizaru binary>
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LoggingMessageNotificationSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const EXPECTED_DIGEST = 'bbff278adc25eb66';
const NOT_AVAILABLE_PREFIX = '[NOT AVAILABLE IN THIS BUILD - DO NOT INVOKE]';
const BOUND_MS = 5000;

const binary = process.argv[2];
if (!binary) throw new Error('usage: node client.mjs <tavrel-zizaru binary>');

function check(condition, what, actual) {
  if (!condition) {
    throw new Error(`${what}${actual === undefined ? '' : `: got ${JSON.stringify(actual)}`}`);
  }
}

// Settles with `promise`, or fails once `ms` have passed.
function within(ms, promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

const root = mkdtempSync(path.join(tmpdir(), 'tavrel-mcp-interop-'));
const socketPath = path.join(root, 'ipc.sock');

// The daemon's event stream: forwarded tool calls carry no Host header, so none is required.
const eventsRequest = deferred();
const eventsServer = http.createServer({ requireHostHeader: false }, (req, res) => {
  if (req.method !== 'GET' || req.url !== '/api/v1/events') {
    res.writeHead(404).end();
    return;
  }
  // No content length: Node frames the body in chunks.
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  res.flushHeaders();
  eventsRequest.resolve({ headers: req.headers, res });
});
await new Promise((resolve, reject) => {
  eventsServer.once('error', reject);
  eventsServer.listen(socketPath, resolve);
});

const errors = [];
let client;
try {
  const transport = new StdioClientTransport({
    command: binary,
    args: ['mcp-server'],
    env: { TAVREL_DATA_DIR: root, HOME: root, PATH: process.env.PATH ?? '/usr/bin:/bin', TAVREL_LOG: 'warn' },
    stderr: 'inherit',
  });
  client = new Client({ name: 'tavrel-interop', version: '1.0.0' });
  client.onerror = (error) => errors.push(error);

  const standard = deferred();
  const custom = deferred();
  client.setNotificationHandler(LoggingMessageNotificationSchema, (notification) => standard.resolve(notification));
  client.fallbackNotificationHandler = async (notification) => {
    if (notification.method === 'notifications/tavrel/message') custom.resolve(notification);
  };

  await within(BOUND_MS * 2, client.connect(transport), 'initialize');
  const serverVersion = client.getServerVersion();
  check(isDeepStrictEqual(serverVersion, { name: 'tavrel-zizaru', version: '0.1.22' }), 'server version', serverVersion);
  const capabilities = client.getServerCapabilities();
  check(isDeepStrictEqual(capabilities, { tools: { listChanged: true }, logging: {} }), 'capabilities', capabilities);

  const { tools } = await within(BOUND_MS, client.listTools(), 'tools/list');
  const names = tools.map((tool) => tool.name);
  check(names.length === 129, 'tool count', names.length);
  const digest = createHash('sha256').update([...names].sort().join('\n')).digest('hex').slice(0, 16);
  check(digest === EXPECTED_DIGEST, 'tool digest', digest);
  check(!names.includes('tavrel_reconcile'), 'a supplementary tool is listed');
  const prefixed = tools.filter((tool) => tool.description.includes(NOT_AVAILABLE_PREFIX)).length;
  check(prefixed === 11, 'tools announced as not available', prefixed);

  const status = await within(BOUND_MS, client.callTool({ name: 'tavrel_status', arguments: {} }), 'tavrel_status');
  check(status.isError === undefined, 'tavrel_status carries an error flag', status.isError);
  check(status.content?.length === 1 && status.content[0].type === 'text', 'tavrel_status content', status.content);
  const answer = JSON.parse(status.content[0].text);
  const expected = {
    status: 'not_available',
    message: 'tavrel_status is not available in this build yet.',
    feature: 'tavrel_status',
    available_in: 'upcoming release',
  };
  check(isDeepStrictEqual(answer, expected), 'tavrel_status answer', answer);

  let refusal;
  try {
    await within(BOUND_MS, client.callTool({ name: 'tavrel_nope', arguments: {} }), 'tavrel_nope');
  } catch (error) {
    refusal = error;
  }
  check(refusal instanceof McpError, 'tavrel_nope is refused with an McpError', String(refusal));
  check(refusal.code === -32603, 'tavrel_nope error code', refusal.code);
  check(refusal.message === 'MCP error -32603: not found: unknown tool: tavrel_nope', 'tavrel_nope message', refusal.message);

  // The bridge subscribed at start-up, over the Unix socket, without a bearer.
  const { headers, res } = await within(BOUND_MS, eventsRequest.promise, 'events request');
  check(headers.authorization === undefined, 'authorization header on the events request', headers.authorization);

  // One event, its data line cut across two writes: two chunks on the wire.
  const preview = 'Hello from Alice, this preview runs well past the sixty-four characters shown.';
  const data = JSON.stringify({
    type: 'new_message',
    priority: 'normal',
    contact_name: 'Alice',
    preview,
    timestamp: 1780000000,
    message_id: '0123456789abcdef0123456789abcdef',
    sender_id: 'alice',
  });
  const cut = Math.floor(data.length / 2);
  res.write(`event: push\ndata: ${data.slice(0, cut)}`);
  res.write(`${data.slice(cut)}\n\n`);

  const message = await within(BOUND_MS, standard.promise, 'notifications/message');
  check(message.params.level === 'info', 'level', message.params.level);
  check(message.params.logger === 'tavrel.push', 'logger', message.params.logger);
  const shown = message.params.data?.preview ?? '';
  check([...shown].length === 64 && shown.endsWith('…'), 'preview shortened to 64 characters', shown);
  check(shown === [...preview].slice(0, 63).join('') + '…', 'preview text', shown);
  check(message.params.data?._meta?.method_source === 'standard', 'standard method source', message.params.data?._meta);

  const tavrel = await within(BOUND_MS, custom.promise, 'notifications/tavrel/message');
  check(tavrel.params?._meta?.method_source === 'custom-deprecated', 'custom method source', tavrel.params?._meta);
  check(tavrel.params?.preview === shown, 'the same parameters on both lines', tavrel.params?.preview);

  await within(BOUND_MS, client.close(), 'close');
  check(errors.length === 0, 'client errors', errors.map(String));
  console.log(`interop ok: ${names.length} tools ${digest}, notification received`);
} finally {
  // A failed check leaves the server running: closing the client ends it.
  await client?.close().catch(() => {});
  eventsServer.closeAllConnections();
  eventsServer.close();
  rmSync(root, { recursive: true, force: true });
}
