#!/usr/bin/perl
# Reads ThreadSanitizer log files and prints the distinct reports: data races
# by the pair of source lines of their two accesses (the first frame of each
# stack that lies in this source tree), other reports by kind and first line.
# Reports whose every access is made inside Qt or glibc (the suppression file)
# are counted apart.
# Usage: races.pl <suppression file> <source root> <log file>...
# Exit status: 0 when no report is left, 1 otherwise.
use strict;
use warnings;

my ($suppFile, $root, @logs) = @ARGV;
die "usage: races.pl <suppression file> <source root> <log>...\n" unless defined $root;
$root =~ s{/+$}{};

my @supp;
open(my $sf, '<', $suppFile) or die "cannot read $suppFile: $!\n";
while (my $line = <$sf>) {
  chomp $line;
  next if $line =~ /^\s*(#|$)/;
  push @supp, qr/$line/;
}
close $sf;

my $runtime = qr{\(\S*libtsan\.so[.\d]*\+0x|/libsanitizer/};

sub frame_suppressed {
  my ($f) = @_;
  for my $re (@supp) { return 1 if $f =~ $re; }
  return 0;
}

# "src/x.cpp:12" for the first frame in the tree, else "function (module)".
sub place {
  my (@frames) = @_;
  for my $f (@frames) {
    next if $f =~ $runtime;
    if ($f =~ m{ \Q$root\E/(\S+?):(\d+)(?::\d+)? }) { return "$1:$2"; }
  }
  for my $f (@frames) {
    next if $f =~ $runtime;
    if ($f =~ m{^#\d+\s+(\S+).*\((\S+?)\+0x}) { my ($fn, $mod) = ($1, $2); $mod =~ s{.*/}{}; return "$fn ($mod)"; }
  }
  return '?';
}

my (%count, %example, %kindOf);
my ($total, $suppressed) = (0, 0);

sub finish_report {
  my ($kind, $stacks, $file) = @_;
  return unless defined $kind;
  $total++;
  # An access is made inside Qt or glibc when the first frame of its stack
  # below the sanitizer's own interceptor frames lies there; the frames under
  # it are only the callers that led into the library.
  my @tops = map { (grep { $_ !~ $runtime } @$_)[0] } @$stacks;
  if (@tops && !grep { !defined($_) || !frame_suppressed($_) } @tops) { $suppressed++; return; }
  my $key;
  if ($kind =~ /^data race/ && @$stacks >= 2) {
    $key = join('  <->  ', sort (place(@{$stacks->[0]}), place(@{$stacks->[1]})));
  } else {
    $key = @$stacks ? place(@{$stacks->[0]}) : '?';
  }
  $key = "$kind: $key";
  $count{$key}++;
  $example{$key} //= $file;
}

for my $file (@logs) {
  open(my $fh, '<', $file) or next;
  my ($kind, @stacks, $inAccess);
  while (my $line = <$fh>) {
    chomp $line;
    if ($line =~ /^WARNING: ThreadSanitizer: (.*?)(?: \(pid=\d+\))?\s*$/) {
      finish_report($kind, [grep { @$_ } @stacks], $file);
      ($kind, @stacks, $inAccess) = ($1);
      push @stacks, [];  # the report's own stack, when it has one
      $inAccess = 1;
      next;
    }
    next unless defined $kind;
    if ($line =~ /^={10,}/ || $line =~ /^SUMMARY: ThreadSanitizer/) {
      finish_report($kind, [grep { @$_ } @stacks], $file);
      ($kind, @stacks, $inAccess) = ();
      next;
    }
    # An access ("Write of size 4 ...", "Previous atomic read ...") opens a
    # stack; any other heading ("Location is", "Thread T1 created",
    # "As if synchronized via sleep", "Mutex M1 created") closes it.
    if ($line =~ /^  (?:Previous )?(?:[Aa]tomic )?(?:[Rr]ead|[Ww]rite) of size/) {
      push @stacks, [];
      $inAccess = 1;
    } elsif ($line =~ /^  \S/) {
      $inAccess = 0;
    } elsif ($inAccess && $line =~ /^\s+(#\d+\s.*)$/) {
      push @{$stacks[-1]}, $1;
    }
  }
  finish_report($kind, [grep { @$_ } @stacks], $file);
  close $fh;
}

my $distinct = scalar keys %count;
printf "ThreadSanitizer: %d report(s), %d suppressed (every access made inside Qt or glibc), %d distinct left\n",
  $total, $suppressed, $distinct;
for my $key (sort { $count{$b} <=> $count{$a} || $a cmp $b } keys %count) {
  printf "  %4dx  %s\n         e.g. %s\n", $count{$key}, $key, $example{$key};
}
exit($distinct == 0 ? 0 : 1);
