--TEST--
Cvssl\Options(crlFile, crlCheck, ocsp): kept by serialize(), a revoked server refused before the request, Reply::$ocspStatus; cvssl.crl_file, cvssl.crl_check and cvssl.ocsp for send_stg()
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('server'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\{Client, CrlCheck, Credentials, Ocsp, Options};

$ca = cv_pki('ca.pem');
$crl = cv_pki('crl.pem');
$options = new Options(caFile: $ca, crlFile: $crl, crlCheck: CrlCheck::Chain, ocsp: Ocsp::IfStapled);
var_dump($options->crlCheck, $options->ocsp, unserialize(serialize($options)) == $options);
$defaults = new Options();
var_dump($defaults->crlFile, $defaults->crlCheck, $defaults->ocsp);
foreach ([
	'empty crlFile' => fn() => new Options(crlFile: ''),
	'ocsp of another enum' => fn() => new Options(ocsp: CrlCheck::Leaf),
	'forged crlCheck' => fn() => unserialize('O:13:"Cvssl\Options":1:{s:8:"crlCheck";i:1;}'),
] as $name => $make) {
	try {
		$make();
		echo "$name: accepted\n";
	} catch (Throwable $e) {
		echo "$name: ", get_class($e), ': ', $e->getMessage(), "\n";
	}
}

/* Each server serves one certificate and staples one response, or none. */
$credentials = Credentials::fromPemFile(cv_pki('client.pem'));
$exchange = function (string $cert, ?string $staple, Options $o) use ($credentials) {
	$args = ['--cert', cv_pki("$cert.pem"), '--key', cv_pki("$cert.key")];
	if ($staple !== null) {
		array_push($args, '--ocsp-response', cv_pki($staple));
	}
	$server = new CvTestServer('fixed', $args);
	try {
		$reply = (new Client($credentials, $o))->send('<ping/>', 'localhost', $server->port);
		return "reply, OCSP status {$reply->ocspStatus->name}";
	} catch (Cvssl\Exception $e) {
		preg_match('~revoked \((CRL|OCSP)\)|no stapled OCSP response~', $e->getMessage(), $m);
		return get_class($e) . ' (' . ($m[0] ?? $e->failure->code->name) . '), ' . cv_delivery($e->failure);
	}
};
$cases = [
	'good, CRL and staple' => ['server', 'ocsp-good.der', $options],
	'revoked, CRL' => ['server-revoked', null, new Options(caFile: $ca, crlFile: $crl, crlCheck: CrlCheck::Leaf)],
	'revoked, staple' => ['server-revoked', 'ocsp-revoked.der', new Options(caFile: $ca, ocsp: Ocsp::IfStapled)],
	'no staple, required' => ['server', null, new Options(caFile: $ca, ocsp: Ocsp::Require)],
	'no staple, if stapled' => ['server', null, new Options(caFile: $ca, ocsp: Ocsp::IfStapled)],
];
foreach ($cases as $name => [$cert, $staple, $o]) {
	echo "$name: ", $exchange($cert, $staple, $o), "\n";
}
echo 'check without a file: ', $exchange('server', null, new Options(caFile: $ca, crlCheck: CrlCheck::Leaf)), "\n";

/* send_stg() with the ini settings, against the revoked certificate. */
$server = new CvTestServer('fixed', ['--cert', cv_pki('server-revoked.pem'), '--key', cv_pki('server-revoked.key')]);
$script = str_replace('PORT', (string) $server->port, <<<'PHP'
	$reply = send_stg('<ping/>', cv_pki('client.pem'), 'localhost', PORT);
	$failure = Cvssl\last_error();
	echo $failure === null ? $reply : $failure->code->name . ': ' . var_export(str_contains($failure->message, 'revoked (CRL)'), true), "\n";
	PHP);
echo cv_php($script, ['cvssl.cafile' => $ca, 'cvssl.crl_file' => $crl, 'cvssl.crl_check' => 'leaf']);
echo cv_php($script, ['cvssl.cafile' => $ca]);
echo cv_php('echo ini_get("cvssl.ocsp"), "\n";', ['cvssl.ocsp' => 'sometimes']);
?>
--CLEAN--
<?php
require __DIR__ . '/cv_server.inc';
cv_server_clean();
?>
--EXPECTF--
enum(Cvssl\CrlCheck::Chain)
enum(Cvssl\Ocsp::IfStapled)
bool(true)
NULL
NULL
NULL
empty crlFile: ValueError: Cvssl\Options::__construct(): Argument #19 ($crlFile) must not be empty
ocsp of another enum: TypeError: Cvssl\Options::__construct(): Argument #21 ($ocsp) must be of type ?Cvssl\Ocsp, Cvssl\CrlCheck given
forged crlCheck: TypeError: Invalid serialization data for Cvssl\Options: $crlCheck must be of type ?Cvssl\CrlCheck, int given
good, CRL and staple: reply, OCSP status Good
revoked, CRL: Cvssl\PeerVerificationException (revoked (CRL)), PeerVerification/Handshake: requestSent None, may have arrived false, partial body ''
revoked, staple: Cvssl\PeerVerificationException (revoked (OCSP)), PeerVerification/Handshake: requestSent None, may have arrived false, partial body ''
no staple, required: Cvssl\PeerVerificationException (no stapled OCSP response), PeerVerification/Handshake: requestSent None, may have arrived false, partial body ''
no staple, if stapled: reply, OCSP status NotStapled
check without a file: Cvssl\Exception (BadOption), BadOption/None: requestSent None, may have arrived false, partial body ''
PeerVerification: true
exit 0
<reply status="ok"/>
exit 0
%AWarning: Invalid "cvssl.ocsp" setting: it must be off, if_stapled or require%A
off
exit 0
