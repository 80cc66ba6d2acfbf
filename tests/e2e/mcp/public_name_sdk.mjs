// The official MCP client library reaches a Mac's node by its public name through the hosted
// service's public ingress, as a cloud agent does: it finds the node's OAuth server from the
// "/mcp" answer, registers, follows the authorization to the wait page (printing "waiting"
// once, so the test can give the owner's consent in the app), redeems the code with PKCE and
// lists the tools at "/mcp". Every request goes to https://NAME (port 443), which the test's
// name table maps to the loopback ingress; the certificate is checked against the roots in
// NODE_EXTRA_CA_CERTS. It prints one JSON line of what it saw.
//
//   TOVREL_MCP_URL            https://NAME/mcp
//   TOVREL_MCP_CLIENT_DIR     the folder where scripts/bootstrap.sh installed the client
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { Provider } from './oauth_provider.mjs';

const sdk = join(process.env.TOVREL_MCP_CLIENT_DIR, 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
const { Client } = await import(pathToFileURL(join(sdk, 'client', 'index.js')));
const { StreamableHTTPClientTransport } = await import(pathToFileURL(join(sdk, 'client', 'streamableHttp.js')));
const { UnauthorizedError } = await import(pathToFileURL(join(sdk, 'client', 'auth.js')));

const mcpUrl = new URL(process.env.TOVREL_MCP_URL);
const origin = mcpUrl.origin;
const redirectUrl = 'http://127.0.0.1:9/callback';

// The browser: the authorize redirect to the wait page, then its reloads until the owner's
// allow sends it back to the client with the code.
async function browse(url) {
  let answer = await fetch(url, { redirect: 'manual' });
  assert.equal(answer.status, 303);
  const wait = new URL(answer.headers.get('location'), origin);
  assert.equal(wait.origin, origin);
  console.log('waiting');
  const deadline = Date.now() + 120000;
  for (;;) {
    answer = await fetch(wait, { redirect: 'manual' });
    if (answer.status === 303) break;
    assert.equal(answer.status, 200);
    assert.ok(Date.now() < deadline, 'the owner never answered');
    // The ingress takes 30 new connections a minute from one address.
    await new Promise((resolve) => setTimeout(resolve, 3000));
  }
  const back = new URL(answer.headers.get('location'));
  assert.equal(back.origin + back.pathname, redirectUrl);
  assert.equal(back.searchParams.get('state'), 'public-name-state');
  return back.searchParams.get('code');
}

const provider = new Provider('Cloud agent', 'public-name-state', redirectUrl);
const first = new StreamableHTTPClientTransport(mcpUrl, { authProvider: provider });
await assert.rejects(new Client({ name: 'public-name-test', version: '1.0.0' }).connect(first), UnauthorizedError);
const authorizationUrl = new URL(provider.saved.authorizationUrl);
const code = await browse(authorizationUrl);
await first.finishAuth(code);

const client = new Client({ name: 'public-name-test', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(mcpUrl, { authProvider: provider }));
const { tools } = await client.listTools();
await client.close();
console.log(JSON.stringify({ authorization: authorizationUrl.origin, server: client.getServerVersion()?.name,
                             tools: tools.map((tool) => tool.name).sort() }));
