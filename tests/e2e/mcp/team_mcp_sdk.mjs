// `tovrel team mcp` started by the official MCP client library over stdio, as an agent host
// starts it with the node's URL, pin and an agent token: the tool list, a request with an
// argument of a mebibyte, a ping while a long poll waits for the owner's host, and a long
// poll that the client gives up on. Then the same program on plain pipes, as a client that
// writes its own bytes: ids that a parser would change, messages that JSON-RPC 2.0 or MCP
// refuse, and a cancelled poll that must get no answer before the program ends. It prints
// one JSON line of what it saw.
//
//   TOVREL                    the tovrel program
//   TOVREL_RELAY_URL, TOVREL_RELAY_PIN, TOVREL_TOKEN, HTTPS_PROXY   the agent's settings
//   TOVREL_ITEM               the id of the item the agent may use
//   TOVREL_MCP_CLIENT_DIR     the folder where scripts/bootstrap.sh installed the client
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const sdk = join(process.env.TOVREL_MCP_CLIENT_DIR, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const { Client } = await import(pathToFileURL(join(sdk, 'client', 'index.js')));
const { StdioClientTransport } = await import(pathToFileURL(join(sdk, 'client', 'stdio.js')));

const item = Number(process.env.TOVREL_ITEM);
const env = {};
for (const name of ['HOME', 'PATH', 'TOVREL_RELAY_URL', 'TOVREL_RELAY_PIN', 'TOVREL_TOKEN', 'HTTPS_PROXY']) {
  if (process.env[name] !== undefined) env[name] = process.env[name];
}
const seen = {};

function failure(error) {
  return { code: error.code, message: error.message };
}

const client = new Client({ name: 'tovrel-team-e2e', version: '1.0.0' });
const sdkErrors = [];
client.onerror = (error) => sdkErrors.push(String(error?.message ?? error));
await client.connect(new StdioClientTransport({ command: process.env.TOVREL, args: ['team', 'mcp'], env, stderr: 'pipe' }));
seen.tools = (await client.listTools()).tools.map((tool) => tool.name).sort();

try {
  await client.callTool({
    name: 'tovrel_request_run',
    arguments: { items: [item], command: ['echo', 'x'.repeat(1000000)], purpose: 'p', user_request: 'u' },
  });
  seen.mebibyte = 'answered';
} catch (error) {
  seen.mebibyte = failure(error);
}

// Nobody hosts the owner's keys here: the run stays pending, and a status call waits.
const requested = await client.callTool({
  name: 'tovrel_request_run',
  arguments: { items: [item], command: ['frobnicate', '--all'], purpose: 'look around', user_request: 'show me' },
});
const run = requested.structuredContent.run_id;
seen.run = requested.structuredContent.status;

const order = [];
const giveUp = new AbortController();
const poll = client
  .callTool({ name: 'tovrel_run_status', arguments: { run_id: run, wait_secs: 25 } }, undefined, { signal: giveUp.signal })
  .then((result) => { order.push('poll answered'); seen.poll = result; }, (error) => order.push('poll ' + error.name));
await client.ping();
order.push('ping answered');
giveUp.abort('the user moved on');
await poll;
await client.ping();
order.push('ping answered');
seen.order = order;
seen.sdkErrors = sdkErrors;
await client.close();

// The same program on pipes: every line it writes until it ends.
const child = spawn(process.env.TOVREL, ['team', 'mcp'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
const lines = [];
const reading = (async () => {
  for await (const line of createInterface({ input: child.stdout })) lines.push(line);
})();
const ended = new Promise((resolve) => child.on('close', resolve));
const sent = [
  `{"jsonrpc":"2.0","id":"poll","method":"tools/call","params":{"name":"tovrel_run_status","arguments":{"run_id":${run},"wait_secs":5}}}`,
  '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"poll","reason":"the user moved on"}}',
  '{"jsonrpc":"2.0","id":1e2,"method":"ping"}',
  '{"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"}',
  '{"jsonrpc":"2.0","id":null,"method":"ping"}',
  '{"jsonrpc":"1.0","id":3,"method":"ping"}',
  '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"tovrel_list_access","arguments":[]}}',
];
child.stdin.end(sent.join('\n') + '\n');
seen.exit = await ended;
await reading;
seen.lines = lines.sort();
console.log(JSON.stringify(seen));
