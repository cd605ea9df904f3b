#include "CVZuzi/CVZuziUI/CVZuziUIApp.h"

wxIMPLEMENT_APP(CVZuziUIApp);
