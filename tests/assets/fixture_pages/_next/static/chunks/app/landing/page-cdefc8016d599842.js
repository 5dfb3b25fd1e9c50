self.__landing=1;
