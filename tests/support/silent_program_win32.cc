// Writes nothing and ends at once: what a launcher puts on a program's standard error by itself
// is what the host's standard error holds beyond its own lines.
int main() {
  return 0;
}
