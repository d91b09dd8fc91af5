--TEST--
Cvssl\Client: session resumption as Options and cvssl.session_resumption decide; cvssl.max_contexts reaches the library
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';

/* The server issues session tickets: a client that keeps sessions resumes
 * on its second exchange. */
$server = new CvTestServer('fixed');

/* Whether the second of two exchanges of one Client resumed, for each
 * Options (null: none), under the ini settings given. */
$script = <<<'PHP'
	$credentials = Cvssl\Credentials::fromPemFile(cv_pki('client.pem'));
	$ca = cv_pki('ca.pem');
	$cases = [
		'no Options' => null,
		'Options(timeout: 5)' => new Cvssl\Options(caFile: $ca, timeout: 5),
		'Options(sessionResumption: null)' => new Cvssl\Options(caFile: $ca, sessionResumption: null),
		'Options(sessionResumption: true)' => new Cvssl\Options(caFile: $ca, sessionResumption: true),
		'Options(sessionResumption: false)' => new Cvssl\Options(caFile: $ca, sessionResumption: false),
	];
	foreach ($cases as $name => $options) {
		$client = new Cvssl\Client($credentials, $options);
		$client->send('<r/>', '127.0.0.1', PORT);
		echo "$name: ", var_export($client->send('<r/>', '127.0.0.1', PORT)->resumed, true), "\n";
	}
	PHP;
$script = str_replace('PORT', (string) $server->port, $script);
foreach ([[], ['cvssl.session_resumption' => '0']] as $ini) {
	echo '-- cvssl.session_resumption=', $ini['cvssl.session_resumption'] ?? '1 (default)', "\n";
	echo cv_php($script, $ini);
}

/* The library keeps the context of each set of credentials and trust, with
 * its sessions, up to cvssl.max_contexts of them. Going back to the first
 * client after another resumes only where two contexts are kept. */
$script = <<<'PHP'
	$first = new Cvssl\Client(Cvssl\Credentials::fromPemFile(cv_pki('client.pem')));
	$second = new Cvssl\Client(Cvssl\Credentials::fromPemFile(cv_pki('client-second.pem')));
	$seen = [];
	foreach ([$first, $first, $second, $first] as $client) {
		$seen[] = $client->send('<r/>', '127.0.0.1', PORT)->resumed ? 'resumed' : 'full';
	}
	echo implode(' ', $seen), "\n";
	PHP;
$script = str_replace('PORT', (string) $server->port, $script);
foreach (['64 (default)' => [], '1' => ['cvssl.max_contexts' => '1']] as $what => $ini) {
	echo "-- cvssl.max_contexts=$what\n", cv_php($script, $ini);
}
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECT--
-- cvssl.session_resumption=1 (default)
no Options: true
Options(timeout: 5): true
Options(sessionResumption: null): true
Options(sessionResumption: true): true
Options(sessionResumption: false): false
exit 0
-- cvssl.session_resumption=0
no Options: false
Options(timeout: 5): false
Options(sessionResumption: null): false
Options(sessionResumption: true): true
Options(sessionResumption: false): false
exit 0
-- cvssl.max_contexts=64 (default)
full resumed full resumed
exit 0
-- cvssl.max_contexts=1
full resumed full full
exit 0
