// The official MCP client library signs in to the relay's OAuth server as an MCP client of
// the in-app node does: it registers, sends the "browser" to the authorization URL (this
// script follows the redirects and reloads the wait page as a browser would, while the test
// gives the owner's consent), redeems the code with PKCE, lists the tools at "/mcp",
// refreshes its tokens and revokes them. It prints one JSON line of what it saw.
//
//   TOVREL_RELAY_ORIGIN       the relay's origin, http://127.0.0.1:PORT
//   TOVREL_MCP_CLIENT_DIR     the folder where scripts/bootstrap.sh installed the client
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { Provider } from './oauth_provider.mjs';

const sdk = join(process.env.TOVREL_MCP_CLIENT_DIR, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const { Client } = await import(pathToFileURL(join(sdk, 'client', 'index.js')));
const { StreamableHTTPClientTransport } = await import(pathToFileURL(join(sdk, 'client', 'streamableHttp.js')));
const { auth, UnauthorizedError } = await import(pathToFileURL(join(sdk, 'client', 'auth.js')));

const origin = process.env.TOVREL_RELAY_ORIGIN;
const mcpUrl = new URL(origin + '/mcp');
const redirectUrl = 'http://127.0.0.1:9/callback';

// The browser: the authorize redirect to the wait page, then its reloads until the owner's
// allow sends it to the client with the code.
async function browse(url) {
  let answer = await fetch(url, { redirect: 'manual' });
  assert.equal(answer.status, 303);
  const wait = new URL(answer.headers.get('location'), origin);
  assert.match(wait.pathname, /^\/oauth\/wait\/[0-9a-f]{32}$/);
  const deadline = Date.now() + 60000;
  for (;;) {
    answer = await fetch(wait, { redirect: 'manual' });
    if (answer.status === 303) break;
    assert.equal(answer.status, 200);
    assert.equal(answer.headers.get('refresh'), '3');
    assert.match(answer.headers.get('content-security-policy'), /default-src 'none'/);
    assert.match(await answer.text(), /SDK test client wants to connect to your computer/);
    assert.ok(Date.now() < deadline, 'the owner never answered');
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  const back = new URL(answer.headers.get('location'));
  assert.equal(back.origin + back.pathname, redirectUrl);
  assert.equal(back.searchParams.get('state'), 'sdk-state');
  assert.equal(back.searchParams.get('iss'), origin);
  return back.searchParams.get('code');
}

async function listTools(provider) {
  const client = new Client({ name: 'relay-oauth-test', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(mcpUrl, { authProvider: provider }));
  const { tools } = await client.listTools();
  await client.close();
  return tools.map((tool) => tool.name).sort();
}

async function mcpStatus(accessToken) {
  const answer = await fetch(mcpUrl, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream',
               authorization: 'Bearer ' + accessToken },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/list', params: {} }),
  });
  return answer.status;
}

const provider = new Provider('SDK test client', 'sdk-state', redirectUrl);
const first = new StreamableHTTPClientTransport(mcpUrl, { authProvider: provider });
const client = new Client({ name: 'relay-oauth-test', version: '1.0.0' });
await assert.rejects(client.connect(first), UnauthorizedError);
assert.ok(provider.saved.client.client_id.startsWith('c_'));
const code = await browse(provider.saved.authorizationUrl);
await first.finishAuth(code);
const granted = provider.saved.tokens;
assert.equal(granted.token_type, 'Bearer');
const tools = await listTools(provider);

assert.equal(await auth(provider, { serverUrl: mcpUrl }), 'AUTHORIZED');
const refreshed = provider.saved.tokens;
assert.notEqual(refreshed.refresh_token, granted.refresh_token);
assert.equal(await mcpStatus(granted.access_token), 401);
const afterRefresh = await listTools(provider);

const metadata = await (await fetch(origin + '/.well-known/oauth-authorization-server')).json();
const revoked = await fetch(metadata.revocation_endpoint, {
  method: 'POST',
  headers: { 'content-type': 'application/x-www-form-urlencoded' },
  body: new URLSearchParams({ token: refreshed.refresh_token, client_id: provider.saved.client.client_id }),
});
assert.equal(revoked.status, 200);
console.log(JSON.stringify({ tools, afterRefresh, afterRevoke: await mcpStatus(refreshed.access_token) }));
