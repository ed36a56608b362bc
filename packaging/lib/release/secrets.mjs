// The release's secrets leave its environment at once: the Developer ID
// identity and its password, and the notary's key. They live on in this
// process's memory only, handed to the builder and the notary as they
// need them, so that no program the release starts (a compiler, npm,
// openssl) inherits them.

export const SECRET_VARIABLES = Object.freeze([
  'TAVRIN_DEVELOPER_ID_P12_BASE64', 'TAVRIN_DEVELOPER_ID_PASSWORD', 'TAVRIN_NOTARY_KEY',
]);

// The secrets set in `env` (an empty one too: a CI secret that did not
// arrive), taken out of it; frozen.
export function takeSecrets(env) {
  const secrets = {};
  for (const name of SECRET_VARIABLES) {
    if (env[name] === undefined) continue;
    secrets[name] = env[name];
    delete env[name];
  }
  return Object.freeze(secrets);
}
