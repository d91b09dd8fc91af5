--TEST--
Cvssl\Reply::$warnings: certificates that expire within Options(expiryWarningDays) or cvssl.expiry_warning_days; the logger told once an hour per credentials; phpinfo() lists the credentials loaded
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--INI--
cvssl.expiry_warning_days=100000
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Options};

$fixed = new CvTestServer('fixed');
$credentials = Credentials::fromPemFile(cv_pki('client.pem'));

/* The warnings without their dates, which move. */
function shown(array $warnings): array
{
	return preg_replace('~ expires in \d+ days \(\d{4}-\d\d-\d\d \d\d:\d\d UTC\)$~', ' expires in N days (DATE)', $warnings);
}

final class ListLogger
{
	public array $told = [];

	public function warning(string $message, array $context = []): void
	{
		$this->told[] = shown([$message])[0] . ' @' . $context['host'];
	}
}

/* The ini window (longer than the test PKI lives): ours, then the server's
 * leaf and root. The Options' 0 turns them off; so does the ini's. */
$logger = new ListLogger();
$client = new Client($credentials, new Options(caFile: cv_pki('ca.pem')), $logger);
var_dump(shown($client->send('<r/>', '127.0.0.1', $fixed->port)->warnings));
var_dump((new Client($credentials, new Options(caFile: cv_pki('ca.pem'), expiryWarningDays: 0)))
	->send('<r/>', '127.0.0.1', $fixed->port)->warnings);

/* Told once: not again for the next reply, nor for another Client with
 * the same credentials; a callable for other credentials is told theirs. */
$client->send('<r/>', '127.0.0.1', $fixed->port);
(new Client($credentials, new Options(caFile: cv_pki('ca.pem')), $logger))->sendAll([['<r/>', '127.0.0.1', $fixed->port]]);
var_dump($logger->told);
$second = [];
(new Client(Credentials::fromPemFile(cv_pki('client-second.pem')), new Options(caFile: cv_pki('ca.pem')),
	function (string $message, array $context) use (&$second) { $second[] = $message; }))
	->send('<r/>', '127.0.0.1', $fixed->port);
var_dump(count($second), str_starts_with($second[0], 'Our certificate CN=CV Test Second Client'));

/* A logger that throws costs no reply. */
$reply = (new Client(Credentials::fromPemFile(cv_pki('client-chain.pem')), new Options(caFile: cv_pki('ca.pem')),
	fn() => throw new RuntimeException('log is full')))->send('<r/>', '127.0.0.1', $fixed->port);
var_dump($reply->body, count($reply->warnings));

ini_set('cvssl.expiry_warning_days', '0');
var_dump((new Client($credentials, new Options(caFile: cv_pki('ca.pem'))))->send('<r/>', '127.0.0.1', $fixed->port)->warnings);

foreach ([fn() => new Options(expiryWarningDays: -1), fn() => new Client($credentials, null, 42),
		fn() => new Client($credentials, null, new ArrayObject())] as $make) {
	try {
		$make();
	} catch (Error $e) {
		echo get_class($e), ': ', $e->getMessage(), "\n";
	}
}

ob_start();
phpinfo(INFO_MODULES);
preg_match_all('~^Credentials loaded => .*$~m', ob_get_clean(), $m);
echo preg_replace('~\d{4}-\d\d-\d\d \d\d:\d\d UTC~', 'DATE', implode("\n", str_replace(cv_pki(''), 'PKI/', $m[0]))), "\n";
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
array(3) {
  [0]=>
  string(%d) "Our certificate CN=CV Test Client,O=CV Test expires in N days (DATE)"
  [1]=>
  string(%d) "The server's certificate CN=localhost,O=CV Test expires in N days (DATE)"
  [2]=>
  string(%d) "The server's chain certificate CN=CV Test CA,O=CV Test expires in N days (DATE)"
}
array(0) {
}
array(3) {
  [0]=>
  string(%d) "Our certificate CN=CV Test Client,O=CV Test expires in N days (DATE) @127.0.0.1"
  [1]=>
  string(%d) "The server's certificate CN=localhost,O=CV Test expires in N days (DATE) @127.0.0.1"
  [2]=>
  string(%d) "The server's chain certificate CN=CV Test CA,O=CV Test expires in N days (DATE) @127.0.0.1"
}
int(3)
bool(true)

Warning: Cvssl\Client::send(): The logger threw RuntimeException: log is full in %s on line %d
string(%d) "%s"
int(4)
array(0) {
}
ValueError: Cvssl\Options::__construct(): Argument #13 ($expiryWarningDays) must be between 0 and 100000
TypeError: Cvssl\Client::__construct(): Argument #3 ($logger) must be a callable or an object with a warning() method, int given
TypeError: Cvssl\Client::__construct(): Argument #3 ($logger) must be a callable or an object with a warning() method, ArrayObject given
Credentials loaded => CN=CV Test Client,O=CV Test (PKI/client.pem), valid until DATE
Credentials loaded => CN=CV Test Second Client,O=CV Test (PKI/client-second.pem), valid until DATE
Credentials loaded => CN=CV Test Chain Client,O=CV Test (PKI/client-chain.pem), valid until DATE
