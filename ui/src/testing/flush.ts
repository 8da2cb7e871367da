// Lets the page's pending promises and timers of no delay run, inside act().
import { act } from '@testing-library/react';

export const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));
