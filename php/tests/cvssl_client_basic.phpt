--TEST--
Cvssl\Client: an exchange with the CA file per call and no SSL_CERT_FILE; Reply and CertificateInfo
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Options};

$echo = new CvTestServer('echo');
/* The server is started; from here on OpenSSL's default locations do not
 * hold the test CA. */
putenv('SSL_CERT_FILE');
var_dump(getenv('SSL_CERT_FILE'));

$credentials = Credentials::fromPemFile(cv_pki('client.pem'));

/* Without a CA the server's certificate is refused ... */
try {
	(new Client($credentials))->send('<r/>', '127.0.0.1', $echo->port);
} catch (Cvssl\Exception $e) {
	echo cv_describe($e), "\n";
	var_dump($e->failure->verifyResult > 0, $e->failure->address === "127.0.0.1:$echo->port");
}

/* ... and with the CA file given per call it is taken. The request is
 * binary-safe. */
$client = new Client($credentials, new Options(caFile: cv_pki('ca.pem')));
$request = "<q a='1'>\0caf\u{e9}\0</q>";
$reply = $client->send($request, 'localhost', $echo->port);
var_dump($reply->body === $request);
var_dump(in_array($reply->protocol, ['TLSv1.2', 'TLSv1.3'], true), $reply->cipher !== '', is_bool($reply->resumed));
var_dump($reply->seconds > 0 && $reply->seconds < 10);
$peer = $reply->peerCertificate;
var_dump($peer->subject, $peer->issuer, preg_match('~^[0-9A-F]+$~', $peer->serial) === 1);
var_dump($peer->sha256 === cv_fingerprint(cv_pki('server.pem')));
var_dump($peer->notBefore < new DateTimeImmutable() && new DateTimeImmutable() < $peer->notAfter,
	$peer->notAfter->getTimezone()->getName());
try {
	$reply->body = 'changed';
} catch (Error $e) {
	echo $e->getMessage(), "\n";
}

/* The same client again. */
var_dump($client->send('<again/>', '127.0.0.1', $echo->port)->body);

/* Our own certificate, without connecting anywhere. */
$own = $credentials->certificate();
var_dump(get_class($own), $own->subject, $own->issuer, $own->notBefore->getTimezone()->getName());
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
bool(false)
Cvssl\PeerVerificationException code=PeerVerification(9) phase=handshake: Server certificate refused for 127.0.0.1:%d: unable to get local issuer certificate (verify result 20)
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
string(22) "CN=localhost,O=CV Test"
string(23) "CN=CV Test CA,O=CV Test"
bool(true)
bool(true)
bool(true)
string(3) "UTC"
Cannot modify readonly property Cvssl\Reply::$body
string(8) "<again/>"
string(21) "Cvssl\CertificateInfo"
string(27) "CN=CV Test Client,O=CV Test"
string(23) "CN=CV Test CA,O=CV Test"
string(3) "UTC"
