--TEST--
Cvssl\Failure after the request went out: a reply cut by a TCP close or a reset is a failure with its partial body; time limits while reading
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Options};

$credentials = Credentials::fromPemFile(cv_pki('client.pem'));
$ca = cv_pki('ca.pem');
$text = '<reply>' . str_repeat('0123456789', 20) . '</reply>';
function fail_with(Client $client, int $port): ?Cvssl\Exception
{
	try {
		$reply = $client->send('<r/>', '127.0.0.1', $port);
		echo 'no exception: ', strlen($reply->body), " bytes\n";
		return null;
	} catch (Cvssl\Exception $e) {
		echo cv_describe($e), "\n", '  ', cv_delivery($e->failure), "\n";
		return $e;
	}
}

/* Half the reply in whole records, then a TCP close without close_notify:
 * not a reply, and what came is kept. */
$cut = new CvTestServer('cut-fin', ['--reply', $text]);
$e = fail_with(new Client($credentials, new Options(caFile: $ca, timeout: 5)), $cut->port);
var_dump($e instanceof Cvssl\ReplyException, $e?->getCode(),
	$e?->failure->partialBody === substr($text, 0, intdiv(strlen($text), 2)));

/* Half the reply, then a TCP reset: never a reply, and what came is kept. */
$reset = new CvTestServer('reset-mid', ['--reply', $text]);
$e = fail_with(new Client($credentials, new Options(caFile: $ca, timeout: 5)), $reset->port);
var_dump($e instanceof Cvssl\ReplyException, $e?->getCode(),
	$e?->failure->partialBody === substr($text, 0, intdiv(strlen($text), 2)));

/* The time limit inside the reply: the bytes that came are kept. */
$drip = new CvTestServer('drip', ['--reply', $text]);
$e = fail_with(new Client($credentials, new Options(caFile: $ca, timeout: 1.2)), $drip->port);
$partial = $e?->failure->partialBody;
var_dump($partial !== '' && str_starts_with($text, (string) $partial));

/* No reply at all before the time limit: sent all the same. */
$silent = new CvTestServer('silent');
fail_with(new Client($credentials, new Options(caFile: $ca, timeout: 0.5)), $silent->port);

/* send_stg() keeps what its failure said for last_error(). */
ini_set('default_socket_timeout', '1');
send_stg('<r/>', cv_pki('client.pem'), '127.0.0.1', $silent->port);
echo 'send_stg: ', cv_delivery(Cvssl\last_error()), "\n";
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
Cvssl\ReplyException code=ReplyTruncated(20) phase=%s: %s
  ReplyTruncated/%s: requestSent All, may have arrived true, partial body '<reply>%s'
bool(true)
int(20)
bool(true)
Cvssl\ReplyException code=ReplyTruncated(20) phase=%s: %s
  ReplyTruncated/%s: requestSent All, may have arrived true, partial body '<reply>%s'
bool(true)
int(20)
bool(true)
Cvssl\TimeoutException code=Timeout(8) phase=read: %s
  Timeout/Read: requestSent All, may have arrived true, partial body '%s'
bool(true)
Cvssl\TimeoutException code=Timeout(8) phase=read: %s
  Timeout/Read: requestSent All, may have arrived true, partial body ''
send_stg: Timeout/Read: requestSent All, may have arrived true, partial body ''
