<?php

/**
 * Runs one transaction with the server at $host:$port over TLS, authenticating
 * with the private key and certificate in the PEM file $certKeyFile, and
 * returns the server's reply or a text of the form "<r_error>...</r_error>".
 */
function send_stg(string $request, string $certKeyFile, string $host, int $port): string {}
