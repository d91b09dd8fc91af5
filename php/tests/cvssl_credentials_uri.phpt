--TEST--
Cvssl\Credentials::fromUri(): a key in a SoftHSM2 token through pkcs11-provider (cvssl.openssl_conf); a wrong PIN; arguments
--SKIPIF--
<?php
require __DIR__ . '/skipif.inc';
cv_skipif('server');
preg_match('~MODULESDIR: "([^"]+)"~', (string) shell_exec('openssl version -m'), $m);
if (!isset($m[1]) || !is_file("$m[1]/pkcs11.so")) {
	die('skip pkcs11-provider is not installed (Debian 12: bookworm-backports, see tools/install_deps.sh)');
}
if (trim((string) shell_exec('command -v softhsm2-util pkcs11-tool 2>/dev/null')) === '') {
	die('skip softhsm2 or opensc (pkcs11-tool) is not installed');
}
?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';
use Cvssl\Credentials;

/* A token in a folder of this run, removed at the end. */
$dir = sys_get_temp_dir() . '/cv-token-php.' . bin2hex(random_bytes(6));
mkdir("$dir/tokens", 0700, true);
register_shutdown_function(function () use ($dir) {
	shell_exec('rm -rf ' . escapeshellarg($dir));
});
file_put_contents("$dir/softhsm2.conf", "directories.tokendir = $dir/tokens\nobjectstore.backend = file\n");
preg_match('~MODULESDIR: "([^"]+)"~', shell_exec('openssl version -m'), $m);
$softhsm = trim(shell_exec('ls /usr/lib/softhsm/libsofthsm2.so /usr/lib/*/softhsm/libsofthsm2.so 2>/dev/null | head -n 1'));
file_put_contents("$dir/openssl.cnf", "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
	. "[provider_sect]\ndefault = default_sect\npkcs11 = pkcs11_sect\n[default_sect]\nactivate = 1\n"
	. "[pkcs11_sect]\nmodule = $m[1]/pkcs11.so\npkcs11-module-path = $softhsm\nactivate = 1\n");
$env = getenv() + [];
$env['SOFTHSM2_CONF'] = "$dir/softhsm2.conf";
putenv("SOFTHSM2_CONF=$dir/softhsm2.conf");
$pin = '246810';
$tool = 'pkcs11-tool --module ' . escapeshellarg($softhsm) . " --token-label php --login --pin $pin";
shell_exec("softhsm2-util --init-token --free --label php --pin $pin --so-pin 13579 2>&1");
shell_exec('openssl pkey -in ' . escapeshellarg(cv_pki('client.key')) . " -outform DER -out $dir/client.der");
echo shell_exec("$tool --write-object $dir/client.der --type privkey --id 01 --label client >/dev/null 2>&1 && echo imported");

$server = new CvTestServer('fixed');
$uri = 'pkcs11:token=php;object=client;type=private';
$script = sprintf('
	$options = new Cvssl\Options(caFile: %s);
	foreach ([%s, "999999"] as $pin) {
		try {
			$c = Cvssl\Credentials::fromUri(%s, %s, $pin);
			echo (new Cvssl\Client($c, $options))->send("<r/>", "127.0.0.1", %d)->body, "\n";
		} catch (Cvssl\Exception $e) {
			echo cv_describe($e), "\n";
		}
	}', var_export(cv_pki('ca.pem'), true), var_export($pin, true), var_export($uri, true),
	var_export(cv_pki('client.pem'), true), $server->port);
/* The right PIN, then a wrong one in a process of its own (a login holds
 * for the process). */
echo cv_php($script, ['cvssl.openssl_conf' => "$dir/openssl.cnf"], $env);
echo cv_php(str_replace(var_export($pin, true) . ', ', '', $script),
	['cvssl.openssl_conf' => "$dir/openssl.cnf"], $env);

try {
	Credentials::fromUri('');
} catch (ValueError $e) {
	echo $e->getMessage(), "\n";
}
try {
	Credentials::fromUri($uri, null, "12\0" . "34");
} catch (ValueError $e) {
	echo $e->getMessage(), "\n";
}
?>
--EXPECTF--
imported
<reply status="ok"/>
<reply status="ok"/>
exit 0
Cvssl\CredentialException code=Passphrase(4) phase=credentials: The token refused the PIN for the key at pkcs11:token=php;object=client;type=private
exit 0
Cvssl\Credentials::fromUri(): Argument #1 ($keyUri) must not be empty
Cvssl\Credentials::fromUri(): Argument #3 ($pin) must not contain any null bytes
