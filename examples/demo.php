<?php
/*
 * demo.php: one transaction through send_stg().
 *
 *   php -d extension=libcvphp.so examples/demo.php PEM HOST PORT [REQUEST]
 *
 * PEM is the file with the client's private key and certificate, HOST and
 * PORT name the transaction server. The arguments may also come from the
 * environment: CV_PEM, CV_HOST, CV_PORT, CV_REQUEST. The server's
 * certificate is checked against OpenSSL's default authorities (a test CA can
 * be named with SSL_CERT_FILE).
 *
 * Prints the reply; exits with 1 when the reply is an "<r_error>" text.
 */

if (!function_exists('send_stg')) {
	fwrite(STDERR, "send_stg() is missing: load the extension, e.g. php -d extension=build/dev/php-ext/modules/libcvphp.so\n");
	exit(2);
}

$pem = $argv[1] ?? getenv('CV_PEM');
$host = $argv[2] ?? getenv('CV_HOST');
$port = $argv[3] ?? getenv('CV_PORT');
$request = $argv[4] ?? (getenv('CV_REQUEST') ?: '<request type="ping"/>');

if ($pem === false || $host === false || $port === false || !preg_match('/^[0-9]+$/', (string) $port)) {
	fwrite(STDERR, "usage: php demo.php PEM HOST PORT [REQUEST]\n");
	exit(2);
}

echo "Request: $request\n";
$reply = send_stg($request, $pem, $host, (int) $port);
echo "Reply:   $reply\n";

exit(str_starts_with($reply, '<r_error>') ? 1 : 0);
