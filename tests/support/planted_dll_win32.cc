// A DLL that the tests put beside a program, where a DLL of an attacker's could lie: loading
// it only from the system folder must not find it.
extern "C" __declspec(dllexport) int tarnwick_planted() {
  return 1;
}
