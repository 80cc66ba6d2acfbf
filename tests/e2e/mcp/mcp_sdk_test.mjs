// tovrel-mcp driven by the official MCP client library, which spawns it over stdio as an
// agent host does and checks every message it gets back against the protocol's schemas,
// against a real broker and vault (tovrel-test-agent-broker).
//
//   TOVREL_MCP                  the tovrel-mcp program
//   TOVREL_TEST_AGENT_BROKER    the test broker program
//   TOVREL_MCP_CLIENT_DIR       the folder where scripts/bootstrap.sh installed the client
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const sdk = join(process.env.TOVREL_MCP_CLIENT_DIR, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const { Client } = await import(pathToFileURL(join(sdk, 'client', 'index.js')));
const { StdioClientTransport } = await import(pathToFileURL(join(sdk, 'client', 'stdio.js')));

let broker;
let where;
let answers;

// One command to the test broker, one line back.
async function ask(command) {
  broker.stdin.write(command + '\n');
  const { value } = await answers.next();
  return value;
}

before(async () => {
  broker = spawn(process.env.TOVREL_TEST_AGENT_BROKER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  answers = createInterface({ input: broker.stdout })[Symbol.asyncIterator]();
  where = JSON.parse((await answers.next()).value);
});

after(() => {
  broker.stdin.end();
});

function transport(socket = where.socket) {
  return new StdioClientTransport({
    command: process.env.TOVREL_MCP,
    args: [],
    env: {
      HOME: where.home,
      TOVREL_BROKER_SOCKET: socket,
      TOVREL_AGENT_TOKEN: where.token,
      CLAUDE_CODE_SESSION_ID: 'session-sdk',
      PATH: process.env.PATH,
    },
    stderr: 'pipe',
  });
}

async function connected(socket) {
  const client = new Client({ name: 'tovrel-e2e', version: '1.0.0' });
  await client.connect(transport(socket));
  return client;
}

function runArguments(script) {
  return {
    items: [where.item],
    command: ['/bin/sh', '-c', script],
    cwd: where.work,
    purpose: 'check the payments',
    user_request: 'check that payments work',
  };
}

test('each protocol version the server speaks is answered as asked', async () => {
  for (const version of ['2025-06-18', '2025-03-26', '2024-11-05']) {
    const raw = transport();
    const reply = new Promise((resolve, reject) => {
      raw.onmessage = resolve;
      raw.onerror = reject;
    });
    await raw.start();
    await raw.send({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
    });
    const message = await reply;
    assert.equal(message.result.protocolVersion, version);
    assert.equal(message.result.serverInfo.name, 'tovrel');
    await raw.close();
  }
});

test('the client lists the tools and the agent sees its access, never a value', async () => {
  const client = await connected();
  try {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 13);
    assert.ok(tools.some((tool) => tool.name === 'tovrel_run_with_secrets'));
    const listed = await client.callTool({ name: 'tovrel_list_access', arguments: {} });
    assert.equal(listed.isError, false);
    assert.ok(JSON.stringify(listed).includes(where.env_name));
    assert.ok(!JSON.stringify(listed).includes('sk_test_agent_programs_4242'));
  } finally {
    await client.close();
  }
});

test('a run waits for the owner with progress and comes back masked', async () => {
  const client = await connected();
  try {
    const progress = [];
    let approved;
    const result = await client.callTool(
      { name: 'tovrel_run_with_secrets', arguments: runArguments(`printf 'key=%s' "$${where.env_name}"`) },
      undefined,
      {
        onprogress: (note) => {
          progress.push(note);
          // The owner answers only once the agent host has heard that the call waits.
          approved ??= ask('approve');
        },
      },
    );
    assert.equal(await approved, 'approved');
    assert.equal(result.isError, false, JSON.stringify(result));
    assert.equal(result.structuredContent.result.stdout, `key=[tovrel:${where.env_name}]`);
    assert.equal(progress[0].progress, 0);
    assert.ok(!JSON.stringify(result).includes('sk_test_agent_programs_4242'));
  } finally {
    await client.close();
  }
});

test('an aborted call withdraws its owner question', async () => {
  const client = await connected();
  try {
    const abort = new AbortController();
    const call = client.callTool(
      { name: 'tovrel_run_with_secrets', arguments: runArguments('true') },
      undefined,
      { signal: abort.signal },
    );
    assert.equal(await ask('pending 1'), 'yes');
    abort.abort('the user pressed escape');
    await assert.rejects(call);
    // The cancellation became a cancel_operation: the question is gone.
    assert.equal(await ask('pending 0'), 'yes');
  } finally {
    await client.close();
  }
});

test('without the app a mutating call says so and names its operation', async () => {
  const client = await connected(join(where.home, 'no-such', 'broker.sock'));
  try {
    const result = await client.callTool({ name: 'tovrel_run_with_secrets', arguments: runArguments('true') });
    assert.equal(result.isError, true);
    assert.equal(result.structuredContent.code, 'app_not_running');
    assert.match(result.structuredContent.operation_id, /^[0-9a-f]{32}$/);
  } finally {
    await client.close();
  }
});
