#include "entry.h"
#include "worker.h"

int main(int argc, char *argv[])
{
    // After a stalled worker the run ends while it still runs: the process must not tear down
    // static objects under it.
    return UPDATE_EndProcess(UPDATE_Main(argc, argv) & 0xff);
}
