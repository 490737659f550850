#include "data/request.h"
