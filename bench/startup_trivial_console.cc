// The baseline of the start-up benchmark: a console program that starts and ends.
int main() {
  return 0;
}
