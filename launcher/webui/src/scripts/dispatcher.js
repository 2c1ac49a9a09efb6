// The page's one dispatcher of actions to stores.
import { Dispatcher } from 'flux';

const dispatcher = new Dispatcher();
export default dispatcher;
