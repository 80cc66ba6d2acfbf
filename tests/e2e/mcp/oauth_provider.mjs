// What a desktop MCP client keeps between its runs, in memory here: the OAuth client
// provider of the official MCP client library, as the end-to-end scripts give it.
export class Provider {
  constructor(clientName, state, redirectUrl) {
    this.name = clientName;
    this.stateText = state;
    this.redirect = redirectUrl;
    this.saved = {};
  }
  get redirectUrl() { return this.redirect; }
  get clientMetadata() {
    return { client_name: this.name, redirect_uris: [this.redirect], grant_types: ['authorization_code', 'refresh_token'],
             response_types: ['code'], token_endpoint_auth_method: 'none' };
  }
  state() { return this.stateText; }
  clientInformation() { return this.saved.client; }
  saveClientInformation(info) { this.saved.client = info; }
  tokens() { return this.saved.tokens; }
  saveTokens(tokens) { this.saved.tokens = tokens; }
  redirectToAuthorization(url) { this.saved.authorizationUrl = url; }
  saveCodeVerifier(verifier) { this.saved.verifier = verifier; }
  codeVerifier() { return this.saved.verifier; }
}
