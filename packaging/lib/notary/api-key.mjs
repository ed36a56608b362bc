// The App Store Connect API key that Apple's notary service takes: the
// private key (an ES256 key in a .p8 file, PKCS #8 PEM), its key ID and the
// issuer ID of the team. Each request carries a JSON Web Token signed with it
// (Apple's "Generating tokens for API requests"): header { alg ES256, kid,
// typ JWT }, claims { iss, iat, exp, aud "appstoreconnect-v1" }, where Apple
// refuses an exp more than 20 minutes after iat.
//
// The key is read from its file or from the environment, held only as a
// key object, and never printed: messages name where it came from, never
// what it holds.

import * as fs from 'node:fs';

import { importPKCS8, SignJWT } from 'jose';

export const AUDIENCE = 'appstoreconnect-v1';
// Well under Apple's 20 minutes, so that clocks a little apart still agree.
export const TOKEN_SECONDS = 15 * 60;

export class ApiKeyError extends Error {}

// The API key from the options { keyFile, keyId, issuer } or, for each one
// not given, from the environment: TAVRIN_NOTARY_KEY (the .p8 file's text,
// the form CI secrets take), TAVRIN_NOTARY_KEY_ID, TAVRIN_NOTARY_ISSUER.
// Resolves to { key, keyId, issuer }; rejects with ApiKeyError naming what is
// missing or wrong.
export async function readApiKey({ keyFile, keyId, issuer }, env = process.env) {
  keyId ||= env.TAVRIN_NOTARY_KEY_ID;
  issuer ||= env.TAVRIN_NOTARY_ISSUER;
  const missing = [];
  if (!keyFile && !env.TAVRIN_NOTARY_KEY) missing.push('the key (--notary-key FILE.p8 or TAVRIN_NOTARY_KEY)');
  if (!keyId) missing.push('its key ID (--notary-key-id or TAVRIN_NOTARY_KEY_ID)');
  if (!issuer) missing.push('the issuer ID (--notary-issuer or TAVRIN_NOTARY_ISSUER)');
  if (missing.length > 0) throw new ApiKeyError(`notarizing needs an App Store Connect API key: missing ${missing.join(', ')}`);
  if (!/^[A-Z0-9]{6,20}$/i.test(keyId)) throw new ApiKeyError(`the key ID "${keyId}" is not an App Store Connect key ID (such as 2X9R4HXF34)`);
  if (!/^[0-9a-f-]{8,64}$/i.test(issuer)) throw new ApiKeyError(`the issuer ID "${issuer}" is not an App Store Connect issuer ID (a UUID)`);

  let pem;
  let source;
  if (keyFile) {
    source = keyFile;
    try {
      pem = fs.readFileSync(keyFile, 'utf8');
    } catch (err) {
      throw new ApiKeyError(`cannot read the API key ${keyFile}: ${err.code ?? err.message}`);
    }
  } else {
    source = 'TAVRIN_NOTARY_KEY';
    pem = env.TAVRIN_NOTARY_KEY;
  }
  let key;
  try {
    key = await importPKCS8(pem.trim(), 'ES256');
  } catch {
    // The library's message may quote the input: say only where it came from.
    throw new ApiKeyError(`${source} does not hold an App Store Connect API key (a .p8 file: an ES256 private key, "-----BEGIN PRIVATE KEY-----")`);
  }
  return { key, keyId, issuer };
}

// A token for one request, issued at `now` (milliseconds).
export function notaryToken({ key, keyId, issuer }, now = Date.now()) {
  const iat = Math.floor(now / 1000);
  return new SignJWT({ aud: AUDIENCE })
    .setProtectedHeader({ alg: 'ES256', kid: keyId, typ: 'JWT' })
    .setIssuer(issuer)
    .setIssuedAt(iat)
    .setExpirationTime(iat + TOKEN_SECONDS)
    .sign(key);
}
