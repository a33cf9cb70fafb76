// The package as an ES module: the same objects as require('tandrelo').
import tandrelo from './index.js';

export const {
    load, dllPath, open, openAsync, openSingle, openSingleAsync, Device, TandreloError,
    Status, statusName, Type, typeName, getDevicePath, moduleInfo, DEFAULT_TIMEOUT,
    MAX_RECV_BYTES, MAX_TEXT_COUNT,
    devices, openPath, openPathAsync, watch, waitForDeviceAsync, Watch,
} = tandrelo;
export default tandrelo;
