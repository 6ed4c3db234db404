// The official MCP TypeScript SDK client against `tavrel-zizaru mcp-server`, as a host runs it.
// A small daemon stand-in on the data directory's ipc.sock serves /api/v1/events, so the server's
// event bridge has a stream to follow, and answers the tool route POST /api/v1/tool/{name} with
// {"data":{"forwarded":name}}, recording each call. A second client runs on a directory without
// a daemon: help and route answer from the server itself, other tools say the daemon is not
// running. Usage: node client.mjs <tavrel-zizaru binary>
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
// A cold server derives its key (256 MiB of Argon2id) before it answers: on a machine loaded by a
// parallel build that alone can take several seconds, so the first answer gets a wider bound.
const START_BOUND_MS = 30000;
const TOOL_ROUTE = '/api/v1/tool/';
const NOT_RUNNING = 'MCP error -32603: daemon proxy: Tavrel daemon not running. Please start it first.';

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
const bare = mkdtempSync(path.join(tmpdir(), 'tavrel-mcp-interop-bare-'));

// `tavrel-zizaru mcp-server` on the data directory `dir`, as a host starts it.
function serverTransport(dir) {
  return new StdioClientTransport({
    command: binary,
    args: ['mcp-server'],
    env: { TAVREL_DATA_DIR: dir, HOME: dir, PATH: process.env.PATH ?? '/usr/bin:/bin', TAVREL_LOG: 'warn' },
    stderr: 'inherit',
  });
}

// The single text content of a tool result, parsed.
function textResult(result, what) {
  check(result.isError === undefined, `${what} carries an error flag`, result.isError);
  check(result.content?.length === 1 && result.content[0].type === 'text', `${what} content`, result.content);
  return JSON.parse(result.content[0].text);
}

// The McpError a call ends with.
async function refusal(promise, what) {
  try {
    await within(BOUND_MS, promise, what);
  } catch (error) {
    check(error instanceof McpError, `${what} is refused with an McpError`, String(error));
    return error;
  }
  throw new Error(`${what} was not refused`);
}

// The daemon: forwarded tool calls carry no Host header, so none is required.
const eventsRequest = deferred();
const toolCalls = [];
const UNREAD_NONE = { unread_summary: { count: 0, latest_sender_hint: null, latest_created_at: null } };
const eventsServer = http.createServer({ requireHostHeader: false }, (req, res) => {
  if (req.method === 'POST' && req.url.startsWith(TOOL_ROUTE)) {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const name = decodeURIComponent(req.url.slice(TOOL_ROUTE.length));
      toolCalls.push({ name, body: JSON.parse(Buffer.concat(chunks).toString('utf8')) });
      // With a length: the client reads the body as it comes, without undoing chunked framing.
      const body = JSON.stringify({ data: { forwarded: name } });
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
      res.end(body);
    });
    return;
  }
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
let second;
try {
  const transport = serverTransport(root);
  client = new Client({ name: 'tavrel-interop', version: '1.0.0' });
  client.onerror = (error) => errors.push(error);

  const standard = deferred();
  const custom = deferred();
  client.setNotificationHandler(LoggingMessageNotificationSchema, (notification) => standard.resolve(notification));
  client.fallbackNotificationHandler = async (notification) => {
    if (notification.method === 'notifications/tavrel/message') custom.resolve(notification);
  };

  await within(START_BOUND_MS, client.connect(transport), 'initialize');
  const serverVersion = client.getServerVersion();
  check(isDeepStrictEqual(serverVersion, { name: 'tavrel-zizaru', version: '0.1.22' }), 'server version', serverVersion);
  const capabilities = client.getServerCapabilities();
  check(isDeepStrictEqual(capabilities, { tools: { listChanged: true }, logging: {} }), 'capabilities', capabilities);

  // A host's ping is answered with an empty result; a host notification is never answered (an
  // answer with a null id is an invalid message, reported through onerror).
  const pong = await within(BOUND_MS, client.ping(), 'ping');
  check(isDeepStrictEqual(pong, {}), 'ping result', pong);
  await within(BOUND_MS, client.notification({ method: 'notifications/cancelled',
    params: { requestId: 99, reason: 'the host gave up' } }), 'notifications/cancelled');

  const { tools } = await within(BOUND_MS, client.listTools(), 'tools/list');
  const names = tools.map((tool) => tool.name);
  check(names.length === 129, 'tool count', names.length);
  const digest = createHash('sha256').update([...names].sort().join('\n')).digest('hex').slice(0, 16);
  check(digest === EXPECTED_DIGEST, 'tool digest', digest);
  check(!names.includes('tavrel_reconcile'), 'a supplementary tool is listed');
  const prefixed = tools.filter((tool) => tool.description.includes(NOT_AVAILABLE_PREFIX)).length;
  check(prefixed === 11, 'tools announced as not available', prefixed);

  // Tools run in the daemon: the stand-in's answer comes back with the unread summary added.
  const status = textResult(
    await within(BOUND_MS, client.callTool({ name: 'tavrel_status', arguments: {} }), 'tavrel_status'),
    'tavrel_status');
  const forwardedStatus = { forwarded: 'tavrel_status', _meta: UNREAD_NONE };
  check(isDeepStrictEqual(status, forwardedStatus), 'tavrel_status answer', status);
  const nope = textResult(
    await within(BOUND_MS, client.callTool({ name: 'tavrel_nope', arguments: {} }), 'tavrel_nope'), 'tavrel_nope');
  check(isDeepStrictEqual(nope, { forwarded: 'tavrel_nope', _meta: UNREAD_NONE }), 'tavrel_nope answer', nope);

  // A two-turn tool: the first turn stays in the server; the confirmation goes to the daemon whole.
  const firstTurn = textResult(
    await within(BOUND_MS, client.callTool({ name: 'tavrel_contact_delete', arguments: { contact_id: 'c1' } }),
      'tavrel_contact_delete'),
    'tavrel_contact_delete');
  check(firstTurn.status === 'awaiting_user_confirmation', 'tavrel_contact_delete first turn', firstTurn);
  const confirmArguments = { pending_confirmation_id: firstTurn.pending_confirmation_id, user_response_text: 'yes' };
  const confirmed = textResult(
    await within(BOUND_MS, client.callTool({ name: 'tavrel_confirm', arguments: confirmArguments }), 'tavrel_confirm'),
    'tavrel_confirm');
  check(isDeepStrictEqual(confirmed, { forwarded: 'tavrel_confirm' }), 'tavrel_confirm answer', confirmed);
  const expectedCalls = [
    { name: 'tavrel_status', body: {} },
    { name: 'tavrel_nope', body: {} },
    { name: 'tavrel_confirm', body: confirmArguments },
  ];
  check(isDeepStrictEqual(toolCalls, expectedCalls), 'tool calls the daemon received', toolCalls);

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

  // Without a daemon only the tools that make sense alone answer, from the server itself.
  second = new Client({ name: 'tavrel-interop-bare', version: '1.0.0' });
  second.onerror = (error) => errors.push(error);
  await within(START_BOUND_MS, second.connect(serverTransport(bare)), 'initialize without a daemon');
  const routed = textResult(
    await within(BOUND_MS, second.callTool({ name: 'tavrel_route', arguments: { user_message: 'reset tavrel' } }),
      'tavrel_route'),
    'tavrel_route');
  check(routed.intent === 'needs_disambiguation' && routed.category === 'reset_scope_ambiguous',
    'tavrel_route category', routed);
  check(isDeepStrictEqual(routed.option_tools,
    ['tavrel_setup_uninstall', 'tavrel_status', 'tavrel_pairing_invite_link_create']), 'tavrel_route options', routed);
  check(isDeepStrictEqual(routed.option_args, [{ mode: 'purge' }, null, null]), 'tavrel_route option arguments',
    routed);
  const notRunning = await refusal(second.callTool({ name: 'tavrel_status', arguments: {} }), 'tavrel_status alone');
  check(notRunning.code === -32603, 'tavrel_status error code without a daemon', notRunning.code);
  check(notRunning.message === NOT_RUNNING, 'tavrel_status message without a daemon', notRunning.message);
  const help = textResult(
    await within(BOUND_MS, second.callTool({ name: 'tavrel_help', arguments: {} }), 'tavrel_help'), 'tavrel_help');
  check(help !== null && typeof help === 'object' && !Array.isArray(help), 'tavrel_help answer is an object', help);
  check(Array.isArray(help.features) && help.features.length === 5, 'tavrel_help features', help.features);
  const acceptAlone = await refusal(second.callTool({ name: 'tavrel_pairing_accept', arguments: {} }),
    'tavrel_pairing_accept alone');
  check(acceptAlone.code === -32603, 'tavrel_pairing_accept error code without a daemon', acceptAlone.code);
  check(acceptAlone.message.includes('Tavrel daemon not running'), 'tavrel_pairing_accept message without a daemon',
    acceptAlone.message);
  console.log(`help ok: ${help.features.length} features`);
  await within(BOUND_MS, second.close(), 'close without a daemon');

  check(errors.length === 0, 'client errors', errors.map(String));
  console.log(`interop ok: ${names.length} tools ${digest}, notification received, ` +
    `${toolCalls.length} calls forwarded`);
} finally {
  // A failed check leaves the servers running: closing the clients ends them.
  await client?.close().catch(() => {});
  await second?.close().catch(() => {});
  eventsServer.closeAllConnections();
  eventsServer.close();
  rmSync(root, { recursive: true, force: true });
  rmSync(bare, { recursive: true, force: true });
}
