// The Developer ID identity a build signs with, read once from the files
// and the environment the options name, and the warnings it calls for.

import { X509Certificate } from 'node:crypto';
import * as fs from 'node:fs';

import { pemCertificates } from './signing/certificates.mjs';
import { IdentityError, loadIdentity } from './signing/identity.mjs';
import { inputError } from './shared/errors.mjs';

// Why reading `file` failed, in words: a missing file, one that is no
// file, or the system's reason.
const unreadable = (err) => (err.code === 'ENOENT' ? 'no such file'
  : err.code === 'EISDIR' ? 'is a folder, not a file' : `cannot be read (${err.code ?? err.message})`);

// The Developer ID request of the options ({ file, passwordFile,
// timestampUrl, trustRoots }) read into the one value the signer takes:
// { identity: { key, leaf, chain, teamId, name }, timestampUrl, trustRoots }
// with the trust roots as certificates. The identity comes from the .p12
// file or its base64 text in the environment, opened with the password from
// its file or the environment. Both secrets are taken out of `env` (the
// process's own), so that no program started later inherits them. The trust
// roots are those the time stamps may chain to besides Apple's (tests only).
export function loadDeveloperId({ file, passwordFile, timestampUrl, trustRoots = [] }, env) {
  const source = file ?? 'TAVRIN_DEVELOPER_ID_P12_BASE64';
  const base64 = env.TAVRIN_DEVELOPER_ID_P12_BASE64;
  const envPassword = env.TAVRIN_DEVELOPER_ID_PASSWORD;
  delete env.TAVRIN_DEVELOPER_ID_PASSWORD;
  delete env.TAVRIN_DEVELOPER_ID_P12_BASE64;
  let bytes;
  if (file !== null) {
    try {
      bytes = fs.readFileSync(file);
    } catch (err) {
      throw inputError(`--developer-id ${file}: ${unreadable(err)}`);
    }
  } else {
    // Buffer.from skips what is not base64; a pasted secret with other text
    // in it would then decode to something else without a word.
    if (!/^[A-Za-z0-9+/=_\s-]*$/.test(base64)) {
      throw inputError('TAVRIN_DEVELOPER_ID_P12_BASE64 is not base64: it holds characters besides A-Z, a-z, 0-9, +, / and =');
    }
    bytes = Buffer.from(base64.replace(/\s+/g, ''), 'base64');
  }
  let password;
  if (passwordFile !== null) {
    let text;
    try {
      text = fs.readFileSync(passwordFile, 'utf8');
    } catch (err) {
      throw inputError(`--developer-id-password-file ${passwordFile}: ${unreadable(err)}`);
    }
    password = text.split(/\r?\n/)[0];
    if (password === '') {
      throw inputError(`--developer-id-password-file ${passwordFile} is empty${text === '' ? '' : ' on its first line'}: ` +
        'its first line is the password');
    }
  } else if (envPassword !== undefined) {
    password = envPassword;
  } else {
    throw inputError(`${source}: no password (set TAVRIN_DEVELOPER_ID_PASSWORD or give --developer-id-password-file)`);
  }
  const roots = trustRoots.flatMap((pem) => {
    let text;
    try {
      text = fs.readFileSync(pem, 'utf8');
    } catch (err) {
      throw inputError(`--trust-root ${pem}: ${unreadable(err)}`);
    }
    let certs;
    try {
      certs = pemCertificates(text).map((der) => new X509Certificate(der));
    } catch (err) {
      throw inputError(`--trust-root ${pem}: a certificate in it does not parse (${err.message})`);
    }
    if (certs.length === 0) throw inputError(`--trust-root ${pem} holds no PEM certificate`);
    return certs;
  });
  let identity;
  try {
    identity = loadIdentity(bytes, password);
  } catch (err) {
    if (!(err instanceof IdentityError)) throw err;
    const empty = passwordFile === null && password === '' ? ' (TAVRIN_DEVELOPER_ID_PASSWORD is set but empty)' : '';
    throw inputError(`${source}: ${err.message.replace(' (the password given is empty)', '')}${empty}`);
  }
  return Object.freeze({ identity, timestampUrl, trustRoots: roots });
}

// Trusting a root besides Apple's is for tests; a release must never do it
// unnoticed.
export function trustRootWarnings(roots) {
  return roots.map((cert) => `WARNING: trusting "${cert.subject.replace(/\n/g, ', ')}" as a root of ` +
    "time stamps besides Apple's (--trust-root): for tests only, no Mac trusts it");
}
