--TEST--
Cvssl\Client::diagnose(): a healthy server, a client certificate from another CA, and nothing sent to either
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, Credentials, Diagnosis, Finding, FindingCode, Options, Severity};

/* The findings of one diagnosis, one line each: severity, code, check, and
 * whether there is a remedy. */
function show(Diagnosis $d): void
{
	echo 'ok() ', var_export($d->ok(), true), ', ', count($d->findings), " findings\n";
	foreach ($d->findings as $f) {
		if (!$f instanceof Finding || $f->check === '' || $f->message === '') {
			echo "malformed finding:\n";
			var_dump($f);
		}
		/* Only trouble needs a remedy. */
		if ($f->severity->value >= Severity::Warning->value) {
			printf("  %s %s (%s)%s\n", $f->severity->name, $f->code->name, $f->check,
				$f->remedy === '' ? ' without remedy' : '');
		}
	}
}

$count = __DIR__ . '/cvssl_diagnose.count';
$server = new CvTestServer('echo', ['--count-file', $count]);
$options = new Options(caFile: cv_pki('ca.pem'), timeout: 10);

echo "-- healthy\n";
$client = new Client(Credentials::fromPemFile(cv_pki('client.pem')), $options);
$healthy = $client->diagnose('localhost', $server->port);
show($healthy);
$accepted = array_values(array_filter($healthy->findings, fn(Finding $f) => $f->code === FindingCode::CertAccepted));
var_dump(count($accepted), $accepted[0]->severity, $accepted[0]->remedy);
/* Every stage ran: files, credentials, network and TLS. */
$checks = array_unique(array_map(fn(Finding $f) => $f->code->value - $f->code->value % 100, $healthy->findings));
echo implode(' ', $checks), "\n";

echo "-- another CA\n";
$other = (new Client(Credentials::fromPemFile(cv_pki('client-otherca.pem')), $options))
	->diagnose('localhost', $server->port);
show($other);

echo "-- nothing listens\n";
$closed = $client->diagnose('127.0.0.1', cv_closed_port());
show($closed);
var_dump(in_array(FindingCode::StageSkipped, array_map(fn(Finding $f) => $f->code, $closed->findings), true));

echo "-- no request reached the server, and the count counts\n";
var_dump(file_get_contents($count));
var_dump($client->send('<r/>', 'localhost', $server->port)->body, file_get_contents($count));

echo "-- records\n";
$first = $healthy->findings[0];
foreach ([fn() => $healthy->findings = [$first], fn() => $first->message = 'changed'] as $change) {
	try {
		$change();
	} catch (Error $e) {
		echo get_class($e), ': ', $e->getMessage(), "\n";
	}
}
foreach ([Finding::class, Diagnosis::class] as $class) {
	try {
		new $class();
	} catch (Error $e) {
		echo get_class($e), ': ', $e->getMessage(), "\n";
	}
}

echo "-- arguments\n";
foreach ([['', 443], ["local\0host", 443], ['localhost', 0], ['localhost', 65536]] as [$host, $port]) {
	try {
		$client->diagnose($host, $port);
	} catch (ValueError $e) {
		echo $e->getMessage(), "\n";
	}
}
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
@unlink(__DIR__ . '/cvssl_diagnose.count');
?>
--EXPECTF--
-- healthy
ok() true, %d findings
int(1)
enum(Cvssl\Severity::Ok)
string(0) ""
100 200 300
-- another CA
ok() false, %d findings
  Warning ClientChainIncomplete (chain)
  Error ClientCaMismatch (client CAs)
  Error CertRefusedAfterHandshake (first read)
-- nothing listens
ok() false, %d findings
  Error AddressRefused (connect)
bool(true)
-- no request reached the server, and the count counts
string(2) "0
"
string(4) "<r/>"
string(2) "1
"
-- records
Error: Cannot modify readonly property Cvssl\Diagnosis::$findings
Error: Cannot modify readonly property Cvssl\Finding::$message
Error: Call to private Cvssl\Finding::__construct() from global scope
Error: Call to private Cvssl\Diagnosis::__construct() from global scope
-- arguments
Cvssl\Client::diagnose(): Argument #1 ($host) must not be empty
Cvssl\Client::diagnose(): Argument #1 ($host) must not contain any null bytes
Cvssl\Client::diagnose(): Argument #2 ($port) must be between 1 and 65535
Cvssl\Client::diagnose(): Argument #2 ($port) must be between 1 and 65535
