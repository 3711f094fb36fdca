// The updater program. Placeholder until start-up lands: refuses every start.
#include <cstdio>

int main(int argc, char**) {
  if (argc != 2) {
    std::fputs("信息：此程序为更新程序，不可直接运行！\n", stderr);
    return 0;
  }
  return 0;
}
