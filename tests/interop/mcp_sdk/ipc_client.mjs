// The official MCP TypeScript SDK client against `tavrel-zizaru mcp-server` with the real daemon
// (`tavrel-zizaru serve`) on the same data directory: a forwarded tool call runs in the daemon and
// leaves one audit row on each side; with the daemon stopped, the call fails as "daemon not
// running". Usage: node ipc_client.mjs <tavrel-zizaru binary>
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const BOUND_MS = 30000;

const binary = process.argv[2];
if (!binary) throw new Error('usage: node ipc_client.mjs <tavrel-zizaru binary>');

function check(condition, what, actual) {
  if (!condition) {
    throw new Error(`${what}${actual === undefined ? '' : `: got ${JSON.stringify(actual)}`}`);
  }
}

function within(ms, promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function until(ms, condition, what) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const root = mkdtempSync(path.join(tmpdir(), 'tavrel-ipc-interop-'));
const dataDir = path.join(root, 'd');
const env = {
  HOME: root,
  TAVREL_DATA_DIR: dataDir,
  XDG_RUNTIME_DIR: root,
  TAVREL_RELAY_URL: 'wss://127.0.0.1:9',
  TAVREL_LOG: 'warn',
  PATH: process.env.PATH ?? '/usr/bin:/bin',
};

function auditRows() {
  const out = spawnSync(binary, ['debug', 'query',
    "SELECT session_type FROM tool_audit_log WHERE tool_name='tavrel_status' ORDER BY session_type"],
  { env, encoding: 'utf8', timeout: BOUND_MS });
  return out.stdout.trim().split('\n').slice(1);
}

let daemon;
let client;
try {
  daemon = spawn(binary, ['serve', '--log-file', path.join(root, 'log', 'zizaru.log')], { env, stdio: 'ignore' });
  const exited = new Promise((resolve) => daemon.once('exit', resolve));
  await until(BOUND_MS * 2, () => existsSync(path.join(dataDir, 'ipc.sock')), 'daemon socket');

  const transport = new StdioClientTransport({ command: binary, args: ['mcp-server'], env, stderr: 'inherit' });
  client = new Client({ name: 'tavrel-ipc-interop', version: '1.0.0' });
  await within(BOUND_MS, client.connect(transport), 'initialize');
  const { tools } = await within(BOUND_MS, client.listTools(), 'tools/list');
  check(tools.some((tool) => tool.name === 'tavrel_status'), 'tavrel_status listed');

  const status = await within(BOUND_MS, client.callTool({ name: 'tavrel_status', arguments: {} }), 'tavrel_status');
  check(status.isError === undefined, 'tavrel_status carries an error flag', status);
  const answer = JSON.parse(status.content[0].text);
  check(answer.status !== 'not_available', 'the daemon answered, not a stand-in', answer);
  // Each process commits its audit row once its answer is out: the rows follow the answer.
  const expected = JSON.stringify(['ipc_http', 'mcp_stdio']);
  await until(BOUND_MS, () => JSON.stringify(auditRows()) === expected, `audit rows ${expected}`);

  daemon.kill('SIGTERM');
  await within(BOUND_MS, exited, 'daemon stop');
  let refusal;
  try {
    const after = await within(BOUND_MS, client.callTool({ name: 'tavrel_status', arguments: {} }), 'tavrel_status');
    refusal = after.isError ? after.content?.[0]?.text : undefined;
  } catch (error) {
    refusal = error.message;
  }
  check(typeof refusal === 'string' && refusal.includes('daemon not running'), 'the call without a daemon', refusal);

  await within(BOUND_MS, client.close(), 'close');
  console.log('ipc sdk ok');
} finally {
  await client?.close().catch(() => {});
  if (daemon && daemon.exitCode === null) daemon.kill('SIGKILL');
  rmSync(root, { recursive: true, force: true });
}
