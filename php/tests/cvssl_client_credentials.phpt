--TEST--
Cvssl\Credentials: encrypted key (pass-phrase right, wrong, missing), PKCS#12, separate key file, PEM in memory, a certificate the server refuses
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server', 'openssl'); ?>
--INI--
zend.exception_ignore_args=0
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Options};

$server = new CvTestServer('fixed');
$options = new Options(caFile: cv_pki('ca.pem'));

/* A PKCS#12 file of the client's key and certificate, made for this test. */
$dir = __DIR__ . '/cvssl_client_credentials.tmp';
@mkdir($dir);
$p12 = "$dir/client.p12";
$p12Secret = strrev('21kcp-terces');
openssl_pkcs12_export_to_file(file_get_contents(cv_pki('client.crt')), $p12,
	file_get_contents(cv_pki('client.key')), $p12Secret);

$secret = strrev('terces');  // the pass-phrase of client-encrypted.pem
$cases = [
	'pass-phrase right' => Credentials::fromPemFile(cv_pki('client-encrypted.pem'), null, $secret),
	'pass-phrase wrong' => Credentials::fromPemFile(cv_pki('client-encrypted.pem'), null, 'not-' . $secret),
	'pass-phrase missing' => Credentials::fromPemFile(cv_pki('client-encrypted.pem')),
	'PKCS#12' => Credentials::fromPkcs12File($p12, $p12Secret),
	'PKCS#12, wrong pass-phrase' => Credentials::fromPkcs12File($p12, 'not-' . $p12Secret),
	'separate key file' => Credentials::fromPemFile(cv_pki('client.crt'), cv_pki('client.key')),
	'PEM in memory' => Credentials::fromPem(file_get_contents(cv_pki('client.crt')), file_get_contents(cv_pki('client.key'))),
	'key that is not the certificate\'s' => Credentials::fromPemFile(cv_pki('client-mismatch.pem')),
	'missing file' => Credentials::fromPemFile(cv_pki('no-such-file.pem')),
];
$shown = '';
foreach ($cases as $what => $credentials) {
	try {
		$subject = $credentials->certificate()->subject;
		echo "$what: $subject, reply ", (new Client($credentials, $options))->send('<r/>', '127.0.0.1', $server->port)->body, "\n";
	} catch (Cvssl\Exception $e) {
		echo "$what: ", cv_describe($e), "\n";
		$shown .= $e . print_r($e, true) . var_export($e->failure, true);
	}
}
/* The pass-phrases are in no message, trace or failure. */
var_dump(str_contains($shown, $secret), str_contains($shown, $p12Secret));

/* A PKCS#12 file in the legacy algorithms of older tools (RC2-40) opens
 * with its pass-phrase and says so; a wrong one is still called wrong.
 * PHP's own OpenSSL functions still lack those algorithms afterwards. */
$legacyFile = cv_pki('client-legacy.p12');
$legacy = Credentials::fromPkcs12File($legacyFile, strrev('terces'));
var_dump($legacy->certificate()->legacyContainer, $cases['PKCS#12']->certificate()->legacyContainer);
echo 'legacy PKCS#12: reply ', (new Client($legacy, $options))->send('<r/>', '127.0.0.1', $server->port)->body, "\n";
try {
	(new Client(Credentials::fromPkcs12File($legacyFile, 'nope'), $options))->send('<r/>', '127.0.0.1', $server->port);
} catch (Cvssl\Exception $e) {
	echo 'legacy PKCS#12, wrong pass-phrase: ', cv_describe($e), "\n";
}
var_dump(openssl_pkcs12_read(file_get_contents($legacyFile), $ignored, strrev('terces')));

/* A client certificate from another CA: the server refuses it with an
 * alert. */
try {
	(new Client(Credentials::fromPemFile(cv_pki('client-otherca.pem')), $options))
		->send('<r/>', '127.0.0.1', $server->port);
} catch (Cvssl\Exception $e) {
	echo cv_describe($e), "\n";
	var_dump($e->failure->tlsAlert);
}
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
@unlink(__DIR__ . '/cvssl_client_credentials.tmp/client.p12');
@rmdir(__DIR__ . '/cvssl_client_credentials.tmp');
?>
--EXPECTF--
pass-phrase right: CN=CV Encrypted Client,O=CV Test, reply <reply status="ok"/>
pass-phrase wrong: Cvssl\CredentialException code=Passphrase(4) phase=credentials: The pass-phrase does not decrypt the private key in %s/client-encrypted.pem
pass-phrase missing: Cvssl\CredentialException code=Passphrase(4) phase=credentials: The private key in %s/client-encrypted.pem is encrypted and no pass-phrase was given
PKCS#12: CN=CV Test Client,O=CV Test, reply <reply status="ok"/>
PKCS#12, wrong pass-phrase: Cvssl\CredentialException code=Passphrase(4) phase=credentials: The pass-phrase does not open the PKCS#12 file %s/client.p12
separate key file: CN=CV Test Client,O=CV Test, reply <reply status="ok"/>
PEM in memory: CN=CV Test Client,O=CV Test, reply <reply status="ok"/>
key that is not the certificate's: Cvssl\CredentialException code=Credentials(3) phase=credentials: The private key and the certificate of %s/client-mismatch.pem are not a pair
missing file: Cvssl\CredentialException code=Credentials(3) phase=credentials: Cannot read the certificate file %s/no-such-file.pem: No such file or directory
bool(false)
bool(false)
bool(true)
bool(false)
legacy PKCS#12: reply <reply status="ok"/>
legacy PKCS#12, wrong pass-phrase: Cvssl\CredentialException code=Passphrase(4) phase=credentials: The pass-phrase does not open the PKCS#12 file %s/client-legacy.p12
bool(false)
Cvssl\CertificateRejectedException code=CertificateRejected(10) phase=%s: The server 127.0.0.1:%d refused our certificate: unknown CA%S
string(10) "unknown CA"
