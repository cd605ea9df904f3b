#include "foundation/service/Service.h"
#include "service/core/CVZuziSvc.h"
#include "service/ipc_listener/IpcListener.h"
#include "service/upload/Uploader.h"

int main(int argc, char* argv[])
{
    return Service::inst().main(argc, argv, std::make_unique<CVZuziSvc>(&Uploader::make, &IpcListener::make));
}
