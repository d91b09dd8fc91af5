--TEST--
Cvssl\Client::diagnose() with stand-in libraries: one without diagnoses, codes and severities the extension does not know, a diagnosis that cannot run
--SKIPIF--
<?php require __DIR__ . '/skipif.inc'; cv_skipif('cc'); ?>
--FILE--
<?php
require __DIR__ . '/cv_server.inc';
require __DIR__ . '/cvssl.inc';

/* A stand-in libcvssl.so: options that take everything, no exchanges, and
 * with WITH_DIAGNOSE (version 3.2) a diagnosis of three findings: one the
 * extension knows, one with a code and severity from a newer library, one
 * error. Port 1 is out of memory, port 2 a TLS library that cannot be set
 * up. */
$source = <<<'C'
#include <stddef.h>
#include <stdio.h>
#include <string.h>
typedef struct finding {
	size_t size; int code; int severity; char check[32]; char message[512]; char remedy[512];
} finding;
static int token;
void *cvssl_options_new(void) { return &token; }
void cvssl_options_free(void *o) { (void) o; }
int cvssl_options_set_string(void *o, int opt, const char *v) { (void) o; (void) opt; (void) v; return 0; }
int cvssl_options_set_bytes(void *o, int opt, const void *v, size_t n) { (void) o; (void) opt; (void) v; (void) n; return 0; }
int cvssl_options_set_long(void *o, int opt, long v) { (void) o; (void) opt; (void) v; return 0; }
int cvssl_send(void) { return 19; }
int cvssl_reply_body(void) { return 19; }
int cvssl_reply_protocol(void) { return 19; }
int cvssl_reply_cipher(void) { return 19; }
int cvssl_reply_resumed(void) { return 19; }
int cvssl_reply_seconds(void) { return 19; }
int cvssl_reply_free(void) { return 19; }
int cvssl_reply_peer_certificate_info(void) { return 19; }
int cvssl_credentials_describe(const void *o, void *info, void *failure) { (void) o; (void) info; (void) failure; return 3; }
#ifdef WITH_DIAGNOSE
unsigned long cvssl_version_num(void) { return 0x030200UL; }
int cvssl_diagnose(const void *o, const char *host, int port, void **out)
{
	(void) o; (void) host;
	if (port == 1) return 18;
	if (port == 2) return 2;
	*out = &token;
	return 0;
}
size_t cvssl_diagnosis_count(const void *d) { (void) d; return 3; }
int cvssl_diagnosis_finding(const void *d, size_t i, finding *f)
{
	static const int codes[] = {343, 777, 201}, severities[] = {0, 9, 3};
	(void) d;
	if (i >= 3) return 1;
	f->code = codes[i];
	f->severity = severities[i];
	snprintf(f->check, sizeof f->check, "check %zu", i);
	snprintf(f->message, sizeof f->message, "message %zu", i);
	snprintf(f->remedy, sizeof f->remedy, "%s", i == 2 ? "remedy 2" : "");
	return 0;
}
int cvssl_diagnosis_ok(const void *d) { (void) d; return 0; }
void cvssl_diagnosis_free(void *d) { (void) d; }
#else
unsigned long cvssl_version_num(void) { return 0x030100UL; }
#endif
C;

$dir = __DIR__ . '/cvssl_diagnose_library.lib';
@mkdir($dir);
file_put_contents("$dir/standin.c", $source);
foreach (['old' => '', 'new' => '-DWITH_DIAGNOSE'] as $name => $flag) {
	@mkdir("$dir/$name");
	exec("cc -shared -fPIC -Wall -Wextra -Werror $flag -o " . escapeshellarg("$dir/$name/libcvssl.so") . ' '
		. escapeshellarg("$dir/standin.c") . ' 2>&1', $out, $rc);
	if ($rc !== 0) {
		echo "cc failed:\n", implode("\n", $out), "\n";
	}
}

$client = '$c = new Cvssl\Client(Cvssl\Credentials::fromPemFile("client.pem"));';
$catch = ' catch (Cvssl\Exception $e) { echo cv_describe($e), "\n"; }';

echo "-- a library without diagnoses\n";
echo cv_php("$client try { \$c->diagnose('localhost', 443); echo \"no exception\\n\"; }$catch",
	[], ['LD_LIBRARY_PATH' => "$dir/old"]);

echo "-- findings the extension does not know\n";
echo cv_php($client . ' $d = $c->diagnose("localhost", 443); var_dump($d->ok());'
	. ' foreach ($d->findings as $f) { printf("%s %s %s / %s / %s\n", $f->code->name, $f->severity->name,'
	. ' $f->check, $f->message, var_export($f->remedy, true)); }',
	[], ['LD_LIBRARY_PATH' => "$dir/new"]);

echo "-- a diagnosis that cannot run\n";
echo cv_php("$client foreach ([1, 2] as \$port) { try { \$c->diagnose('localhost', \$port); echo \"no exception\\n\"; }"
	. "$catch }", [], ['LD_LIBRARY_PATH' => "$dir/new"]);
?>
--CLEAN--
<?php
$dir = __DIR__ . '/cvssl_diagnose_library.lib';
foreach (['old', 'new'] as $name) {
	@unlink("$dir/$name/libcvssl.so");
	@rmdir("$dir/$name");
}
@unlink("$dir/standin.c");
@rmdir($dir);
?>
--EXPECT--
-- a library without diagnoses
Cvssl\Exception code=LoadFailed(100) phase=load: Cvssl\Client::diagnose() needs libcvssl 3.2 or newer, and the one loaded is 3.1.0
exit 0
-- findings the extension does not know
bool(false)
CertAccepted Ok check 0 / message 0 / ''
Unknown Warning check 1 / message 1 / ''
ResolveFailed Error check 2 / message 2 / 'remedy 2'
exit 0
-- a diagnosis that cannot run
Cvssl\Exception code=OutOfMemory(18) phase=none: Out of memory for the diagnosis of localhost:1
Cvssl\ProtocolException code=Library(2) phase=load: The TLS library could not be set up to diagnose localhost:2
exit 0
