#include "entry.h"
#include "update_result.h"
#include "worker.h"

int main(int argc, char *argv[])
{
    // After a stalled worker the run ends while it still runs: the process must not tear down
    // static objects under it.
    return UPDATE_EndProcess(UPDATE_ExitStatus(UPDATE_Main(argc, argv)));
}
