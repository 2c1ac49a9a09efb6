// The start script: runs once when the bundle loads.
import riot from 'riot';
import Velocity from 'velocity-animate';
import 'velocity-animate/velocity.ui.js';
import 'moment/locale/fr.js';
import 'moment/locale/it.js';
import 'moment/locale/de.js';
import 'moment/locale/pt.js';
import 'moment/locale/pl.js';
import 'moment/locale/ru.js';
import 'moment/locale/es.js';
import '../tags/index.js';
import { installNativeCallbacks } from './cpp-extension.js';
import { installMixins } from './helpers.js';
import { setAnimationEngine } from '../utils/ui.js';

setAnimationEngine(Velocity);
installNativeCallbacks(window);
installMixins();
riot.mount('rvn-titlebar');
riot.mount('rvn-loadinganimation');
