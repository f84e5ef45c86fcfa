#!/usr/bin/perl
# Writes the two text tables (IPv4 and IPv6 ranges with country codes) as one
# MMDB file, the comparison peer of our reader in tests and the benchmark.
# usage: mmdb.pl GEOIP GEOIP6 OUT
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($v4, $v6, $out) = @ARGV;
die "usage: mmdb.pl GEOIP GEOIP6 OUT\n" unless defined $out;

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 28,
    database_type         => 'Velkor-Country',
    languages             => ['en'],
    description           => { en => 'country test data' },
    map_key_type_callback => sub { 'utf8_string' },
    alias_ipv6_to_ipv4    => 0,
    remove_reserved_networks => 0,
);

sub v4text { my $n = shift; return join '.', ($n >> 24) & 255, ($n >> 16) & 255, ($n >> 8) & 255, $n & 255; }

open my $f4, '<', $v4 or die "$v4: $!";
while (<$f4>) {
    next if /^#/;
    chomp;
    my ($lo, $hi, $cc) = split /,/;
    next if !defined $cc || $cc eq '??';
    $tree->insert_range('::' . v4text($lo), '::' . v4text($hi), { country => $cc });
}
close $f4;

open my $f6, '<', $v6 or die "$v6: $!";
while (<$f6>) {
    next if /^#/;
    chomp;
    my ($lo, $hi, $cc) = split /,/;
    next if !defined $cc || $cc eq '??';
    $tree->insert_range($lo, $hi, { country => $cc });
}
close $f6;

open my $o, '>:raw', $out or die "$out: $!";
$tree->write_tree($o);
close $o;
