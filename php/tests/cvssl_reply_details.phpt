--TEST--
Cvssl\Reply and Cvssl\Failure: the phases' times, the address, the group and the server's chain
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Options, Timings};

$fixed = new CvTestServer('fixed');
$client = new Client(Credentials::fromPemFile(cv_pki('client.pem')), new Options(caFile: cv_pki('ca.pem')));

function phases(Timings $t): array
{
	return [$t->resolve, $t->connect, $t->handshake, $t->write, $t->firstByte];
}

/* A full handshake, then a resumed one: every phase ran, in order, and
 * together they take no longer than the whole. */
foreach ([false, true] as $resumed) {
	$reply = $client->send('<r/>', '127.0.0.1', $fixed->port);
	$t = $reply->timings;
	var_dump($reply->resumed === $resumed, min(phases($t)) >= 0.0, array_sum(phases($t)) <= $t->total,
		$t->total <= $reply->seconds);
	var_dump($reply->address === "127.0.0.1:$fixed->port", $reply->group !== '');
	/* The chain begins with the certificate the reply names; the full
	 * handshake verified it up to the test CA, a resumed one has what the
	 * server sent. */
	var_dump($reply->peerChain[0] == $reply->peerCertificate, count($reply->peerChain));
	$root = $reply->peerChain[count($reply->peerChain) - 1];
	var_dump($resumed || $root->subject === $root->issuer, $reply->warnings);
}

/* A refused connection: resolved and connected in vain, no handshake. */
try {
	$client->send('<r/>', '127.0.0.1', cv_closed_port());
} catch (Cvssl\ConnectException $e) {
	$t = $e->failure->timings;
	var_dump($t->resolve >= 0.0, $t->connect >= 0.0, [$t->handshake, $t->write, $t->firstByte],
		$t->total >= $t->connect);
}

/* Credentials that cannot be used: no phase was reached. */
try {
	(new Client(Credentials::fromPemFile(cv_pki('client-mismatch.pem')), new Options(caFile: cv_pki('ca.pem'))))
		->send('<r/>', '127.0.0.1', $fixed->port);
} catch (Cvssl\CredentialException $e) {
	var_dump(array_unique(phases($e->failure->timings)), $e->failure->timings->total >= 0.0);
}
try {
	new Timings();
} catch (Error $e) {
	echo $e->getMessage(), "\n";
}
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECT--
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
int(2)
bool(true)
array(0) {
}
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
bool(true)
int(1)
bool(true)
array(0) {
}
bool(true)
bool(true)
array(3) {
  [0]=>
  float(-1)
  [1]=>
  float(-1)
  [2]=>
  float(-1)
}
bool(true)
array(1) {
  [0]=>
  float(-1)
}
bool(true)
Call to private Cvssl\Timings::__construct() from global scope
