--TEST--
Cvssl\Client: reply framing and size, time limits, and the failures of trust, connection and protocol
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Options, ReplyEnd, TlsVersion};

$credentials = Credentials::fromPemFile(cv_pki('client.pem'));
$ca = cv_pki('ca.pem');
function send_with(Credentials $credentials, Options $options, int $port): void
{
	try {
		$body = (new Client($credentials, $options))->send('<r/>', '127.0.0.1', $port)->body;
		echo strlen($body), ' bytes: ', strlen($body) > 60 ? substr($body, 0, 30) . '...' : $body, "\n";
	} catch (Cvssl\Exception $e) {
		echo cv_describe($e), "\n";
	}
}

/* A reply cut into four records: with Close framing it arrives whole, with
 * FirstRead as what the first read brings, which is less. */
$text = '<reply>' . str_repeat('0123456789', 20) . '</reply>';
$records = new CvTestServer('records', ['--records', '4', '--reply', $text]);
$client = new Client($credentials, new Options(caFile: $ca));
var_dump($client->send('<r/>', '127.0.0.1', $records->port)->body === $text);
$first = (new Client($credentials, new Options(caFile: $ca, replyEnd: ReplyEnd::FirstRead)))
	->send('<r/>', '127.0.0.1', $records->port)->body;
var_dump(strlen($first) < strlen($text) && str_starts_with($text, $first));

/* A reply over the maximum, and one exactly at it. */
$bytes = new CvTestServer('bytes', ['--bytes', '5000']);
send_with($credentials, new Options(caFile: $ca, maxReplyBytes: 4999), $bytes->port);
send_with($credentials, new Options(caFile: $ca, maxReplyBytes: 5000), $bytes->port);

/* A reply that rejects the request. */
$noLt = new CvTestServer('no-lt');
send_with($credentials, new Options(caFile: $ca), $noLt->port);

/* A server that never replies: the limit of the Options, then PHP's
 * default_socket_timeout when the Options leave it open. */
$silent = new CvTestServer('silent');
foreach ([new Options(caFile: $ca, timeout: 0.5), new Options(caFile: $ca)] as $i => $options) {
	ini_set('default_socket_timeout', '1');
	$start = microtime(true);
	send_with($credentials, $options, $silent->port);
	$elapsed = microtime(true) - $start;
	echo '  elapsed as limited: ', var_export($i === 0 ? $elapsed >= 0.4 && $elapsed < 0.95 : $elapsed >= 0.9 && $elapsed < 5, true), "\n";
}

/* Nothing listens. */
send_with($credentials, new Options(caFile: $ca), cv_closed_port());

/* A server that speaks no TLS, and one without TLS 1.3 for a client that
 * requires it. */
$raw = new CvTestServer('raw-text');
send_with($credentials, new Options(caFile: $ca), $raw->port);
$tls12 = new CvTestServer('fixed', ['--tls-max', '1.2']);
send_with($credentials, new Options(caFile: $ca), $tls12->port);
send_with($credentials, new Options(caFile: $ca, minVersion: TlsVersion::Tls13), $tls12->port);

/* A CA file that is not there. */
send_with($credentials, new Options(caFile: cv_pki('no-such-ca.pem')), $tls12->port);
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
bool(true)
bool(true)
Cvssl\ReplyException code=ReplyTooLarge(16) phase=reply: The reply from 127.0.0.1:%d exceeds the maximum of 4999 bytes
5000 bytes: <abcdefghijklmnopqrstuvwxyzabc...
Cvssl\ReplyException code=ReplyRejected(17) phase=reply: The server 127.0.0.1:%d rejected the request: its reply holds no "<"
Cvssl\TimeoutException code=Timeout(8) phase=read: The reply from 127.0.0.1:%d did not come within the time limit
  elapsed as limited: true
Cvssl\TimeoutException code=Timeout(8) phase=read: The reply from 127.0.0.1:%d did not come within the time limit
  elapsed as limited: true
Cvssl\ConnectException code=Connect(7) phase=connect: Cannot connect to 127.0.0.1:%d (127.0.0.1:%d): Connection refused
Cvssl\ProtocolException code=Protocol(12) phase=handshake: The TLS handshake with 127.0.0.1:%d failed: wrong version number
20 bytes: <reply status="ok"/>
Cvssl\ProtocolException code=Protocol(12) phase=handshake: The TLS handshake with 127.0.0.1:%d failed: the server sent the alert protocol version
Cvssl\TrustException code=Trust(5) phase=trust: Cannot read the CA file %s/no-such-ca.pem: No such file or directory
