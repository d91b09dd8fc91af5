--TEST--
Cvssl\Client with openssl s_server: a chain sent from memory, FirstRead framing, and a refusal in another implementation's words
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Options, ReplyEnd};

/* s_server -rev sends each line back reversed and keeps the connection
 * open: the first read is the reply. The server trusts only the root CA,
 * so the intermediate CA must travel with the client certificate. */
function s_server(): CvOpensslServer
{
	return new CvOpensslServer(['-naccept', '1', '-rev', '-Verify', '1', '-verify_return_error',
		'-CAfile', cv_pki('ca.pem'), '-cert', cv_pki('server.pem'), '-key', cv_pki('server.key')]);
}
$options = new Options(caFile: cv_pki('ca.pem'), replyEnd: ReplyEnd::FirstRead, timeout: 10.0);

$server = s_server();
$reply = (new Client(Credentials::fromPem(file_get_contents(cv_pki('client-chain.pem'))), $options))
	->send(">olleh<\n", 'localhost', $server->port);
var_dump($reply->body, $reply->peerCertificate->subject);

$server = s_server();
try {
	(new Client(Credentials::fromPemFile(cv_pki('client-otherca.pem')), $options))
		->send(">olleh<\n", '127.0.0.1', $server->port);
} catch (Cvssl\Exception $e) {
	echo cv_describe($e), "\n";
	var_dump($e->failure->tlsAlert);
}
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
string(8) "<hello>
"
string(22) "CN=localhost,O=CV Test"
Cvssl\CertificateRejectedException code=CertificateRejected(10) phase=%s: %s
string(10) "unknown CA"
