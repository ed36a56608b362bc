// Files that hold credentials by convention, left out unless an --include
// pattern names one, each said on a line of its own. npm's own rule comes
// first: it never publishes .npmrc, wherever it lies, and neither does this
// builder; .env files stay out everywhere, as they always did. The rest
// (settings of other package managers and tools, login files, cloud
// credential folders, private keys) is judged in the developer's own files
// only: an installed package is public already, and some load what they
// ship, such as the test certificates of a TLS library.

import { printable } from '../../shared/mac-names.mjs';
import { makeMatcher } from '../util/patterns.mjs';

// [pattern, what it holds]; patterns as --exclude takes them.
const EVERYWHERE = [
  ['.npmrc', "npm's settings, where registry tokens live (npm never publishes it either)"],
  ['.env', 'environment settings, where secrets live (the runtime reads the data folder\'s .env, never this one)'],
  ['.env.*', 'environment settings, where secrets live'],
];
const OWN_FILES = [
  ['.yarnrc.yml', "Yarn's settings, where registry tokens live (npmAuthToken)"],
  ['.yarnrc', "Yarn 1's settings, where registry tokens live"],
  ['bunfig.toml', "bun's settings, where registry tokens live"],
  ['.netrc', 'logins and passwords for servers'],
  ['_netrc', 'logins and passwords for servers'],
  ['.git-credentials', "git's stored passwords"],
  ['.pypirc', 'Python package index passwords'],
  ['.pgpass', 'PostgreSQL passwords'],
  ['.htpasswd', 'password hashes'],
  ['.s3cfg', 'cloud storage keys'],
  ['.boto', 'cloud storage keys'],
  ['.terraformrc', 'Terraform API tokens'],
  ['.dockercfg', 'container registry logins'],
  ['.ssh/', 'SSH keys'],
  ['.gnupg/', 'GnuPG keys'],
  ['.aws/', 'AWS credentials'],
  ['.azure/', 'Azure credentials'],
  ['.config/gcloud/', 'Google Cloud credentials'],
  ['.kube/', 'Kubernetes credentials'],
  ['.docker/', 'container registry logins'],
  ['id_rsa', 'an SSH private key'],
  ['id_dsa', 'an SSH private key'],
  ['id_ecdsa', 'an SSH private key'],
  ['id_ed25519', 'an SSH private key'],
  ['id_ecdsa_sk', 'an SSH private key'],
  ['id_ed25519_sk', 'an SSH private key'],
  ['*.key', 'a private key, by its name'],
  ['*.p8', "a private key (App Store Connect's and Apple's push keys are .p8)"],
  ['*.p12', 'a private key with its certificate (PKCS#12)'],
  ['*.pfx', 'a private key with its certificate (PKCS#12)'],
  ['*.ppk', 'a PuTTY private key'],
  ['*.jks', 'a Java keystore'],
  ['*.keystore', 'a keystore'],
];

// Every pattern, for --help.
export const CREDENTIAL_PATTERNS = [...EVERYWHERE, ...OWN_FILES].map(([pattern]) => pattern);

function matcherOf(list) {
  const match = makeMatcher(list.map(([pattern]) => pattern));
  const what = new Map(list);
  return (rel, isDir) => {
    const pattern = match(rel, isDir);
    return pattern === undefined ? undefined : what.get(pattern);
  };
}

export function credentials() {
  const everywhere = matcherOf(EVERYWHERE);
  const own = matcherOf(OWN_FILES);
  const found = [];
  return {
    why: 'credentials',
    // Said by report(), a line for each.
    says: null,
    leaves: (item) => {
      const what = everywhere(item.rel, item.isDir) ?? (item.registry ? undefined : own(item.rel, item.isDir));
      if (what === undefined) return false;
      found.push({ rel: item.rel, isDir: item.isDir, what });
      return what;
    },
    report() {
      // A pattern with a "/" names one path; a bare name would name every
      // file so called.
      return found.map(({ rel, isDir, what }) =>
        `left out ${printable(rel)}${isDir ? '/' : ''}, ${what}: --include ${rel.includes('/') ? '' : '/'}${printable(rel)} ships it`);
    },
  };
}
